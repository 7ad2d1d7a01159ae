package main

// §8 outbounds.
type Outbound struct{ Typed }

type OutboundBase struct {
	Type string `json:"type"`
	Tag  string `json:"tag"`
	Dial
}

type ServerOutbound struct {
	OutboundBase
	Server     string       `json:"server"`
	ServerPort int          `json:"server_port"`
	TLS        *OutboundTLS `json:"tls"`
	Multiplex  *Multiplex   `json:"multiplex"`
	Transport  *Transport   `json:"transport"`
	Network    any_         `json:"network"`
}

type DirectOutbound struct {
	OutboundBase
	OverrideAddress *string `json:"override_address" vet:"RelayAddress"`
	OverridePort    int     `json:"override_port"`
	ProxyProtocol   int     `json:"proxy_protocol"`
}

type GroupOutbound struct {
	Type                      string   `json:"type"`
	Tag                       string   `json:"tag"`
	Outbounds                 []string `json:"outbounds"`
	Default                   string   `json:"default"`
	URL                       string   `json:"url"`
	Interval                  string   `json:"interval"`
	Tolerance                 int      `json:"tolerance"`
	IdleTimeout               string   `json:"idle_timeout"`
	InterruptExistConnections bool     `json:"interrupt_exist_connections"`
}

type ProxyOutbound struct {
	ServerOutbound
	Username              string   `json:"username"`
	Password              string   `json:"password"`
	Version               any_     `json:"version"`
	UUID                  string   `json:"uuid"`
	Flow                  string   `json:"flow"`
	Security              string   `json:"security"`
	AlterID               int      `json:"alter_id"`
	PacketEncoding        string   `json:"packet_encoding"`
	UDPOverTCP            any_     `json:"udp_over_tcp"`
	Method                string   `json:"method"`
	Plugin                string   `json:"plugin"`
	PluginOpts            *string  `json:"plugin_opts" vet:"PluginOpts"`
	UpMbps                int      `json:"up_mbps"`
	DownMbps              int      `json:"down_mbps"`
	Obfs                  any_     `json:"obfs"`
	ServerPorts           Listable `json:"server_ports"`
	HopInterval           string   `json:"hop_interval"`
	CongestionControl     string   `json:"congestion_control"`
	Path                  string   `json:"path"`
	Headers               Headers  `json:"headers" vet:"FreeMap"`
	ExtraHeaders          Headers  `json:"extra_headers" vet:"FreeMap"`
	InsecureConcurrency   int      `json:"insecure_concurrency"`
	QUIC                  bool     `json:"quic"`
	QUICCongestionControl string   `json:"quic_congestion_control"`
}

type TorOutbound struct {
	OutboundBase
	ExecutablePath *string           `json:"executable_path" vet:"Program"`
	ExtraArgs      []string          `json:"extra_args" vet:"ChildOptions"`
	DataDirectory  *string           `json:"data_directory" vet:"PrivateDir"`
	Torrc          map[string]string `json:"torrc" vet:"ChildOptions"`
}

type SSHOutbound struct {
	ServerOutbound
	User                 string   `json:"user"`
	Password             string   `json:"password"`
	PrivateKey           Listable `json:"private_key"`
	PrivateKeyPath       *string  `json:"private_key_path" vet:"Path"`
	PrivateKeyPassphrase string   `json:"private_key_passphrase"`
	HostKey              Listable `json:"host_key"`
	HostKeyAlgorithms    Listable `json:"host_key_algorithms"`
	ClientVersion        string   `json:"client_version"`
}

type WireGuardOutbound struct {
	OutboundBase
	Server          string   `json:"server"`
	ServerPort      int      `json:"server_port"`
	SystemInterface bool     `json:"system_interface"`
	InterfaceName   string   `json:"interface_name"`
	LocalAddress    Listable `json:"local_address"`
	PrivateKey      string   `json:"private_key"`
	PeerPublicKey   string   `json:"peer_public_key"`
	PreSharedKey    string   `json:"pre_shared_key"`
	Reserved        any_     `json:"reserved"`
	MTU             int      `json:"mtu"`
	Workers         int      `json:"workers"`
	Network         string   `json:"network"`
	GSO             bool     `json:"gso"`
}

func (o *Outbound) UnmarshalJSON(b []byte) (err error) {
	proxy := func() any { return &ProxyOutbound{} }
	o.Typed, err = decodeTyped(b, "outbounds", map[string]func() any{
		"direct":       func() any { return &DirectOutbound{} },
		"block":        func() any { return &struct{ Type, Tag string }{} },
		"dns":          func() any { return &struct{ Type, Tag string }{} },
		"selector":     func() any { return &GroupOutbound{} },
		"urltest":      func() any { return &GroupOutbound{} },
		"socks":        proxy,
		"http":         proxy,
		"shadowsocks":  proxy,
		"vmess":        proxy,
		"trojan":       proxy,
		"tor":          func() any { return &TorOutbound{} },
		"ssh":          func() any { return &SSHOutbound{} },
		"shadowtls":    proxy,
		"vless":        proxy,
		"hysteria":     proxy,
		"tuic":         proxy,
		"hysteria2":    proxy,
		"wireguard":    func() any { return &WireGuardOutbound{} },
		"shadowsocksr": proxy,
		"anytls":       proxy,
		"naive":        proxy,
	}, nil)
	return
}

// §6 endpoints.
type Endpoint struct{ Typed }

type WireGuardEndpoint struct {
	OutboundBase
	System     bool     `json:"system"`
	Name       string   `json:"name"`
	MTU        int      `json:"mtu"`
	Address    Listable `json:"address"`
	PrivateKey string   `json:"private_key"`
	ListenPort int      `json:"listen_port"`
	Peers      []struct {
		Address                     string   `json:"address"`
		Port                        int      `json:"port"`
		PublicKey                   string   `json:"public_key"`
		PreSharedKey                string   `json:"pre_shared_key"`
		AllowedIPs                  Listable `json:"allowed_ips"`
		PersistentKeepaliveInterval int      `json:"persistent_keepalive_interval"`
		Reserved                    any_     `json:"reserved"`
	} `json:"peers"`
	UDPTimeout any_ `json:"udp_timeout"`
	Workers    int  `json:"workers"`
}

type TailscaleEndpoint struct {
	OutboundBase
	StateDirectory             *string  `json:"state_directory" vet:"WritePath"`
	AuthKey                    string   `json:"auth_key"`
	ControlURL                 string   `json:"control_url"`
	Ephemeral                  bool     `json:"ephemeral"`
	Hostname                   string   `json:"hostname"`
	AcceptRoutes               bool     `json:"accept_routes"`
	ExitNode                   string   `json:"exit_node"`
	ExitNodeAllowLANAccess     bool     `json:"exit_node_allow_lan_access"`
	AdvertiseRoutes            Listable `json:"advertise_routes"`
	AdvertiseExitNode          bool     `json:"advertise_exit_node"`
	AdvertiseTags              Listable `json:"advertise_tags"`
	RelayServerPort            int      `json:"relay_server_port"`
	RelayServerStaticEndpoints Listable `json:"relay_server_static_endpoints"`
	SystemInterface            bool     `json:"system_interface"`
	SystemInterfaceName        string   `json:"system_interface_name"`
	SystemInterfaceMTU         int      `json:"system_interface_mtu"`
	UDPTimeout                 any_     `json:"udp_timeout"`
}

func (e *Endpoint) UnmarshalJSON(b []byte) (err error) {
	e.Typed, err = decodeTyped(b, "endpoints", map[string]func() any{
		"wireguard": func() any { return &WireGuardEndpoint{} },
		"tailscale": func() any { return &TailscaleEndpoint{} },
	}, nil)
	return
}
