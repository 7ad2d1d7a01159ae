package main

// The kernel's option structs, as far as this model reads them, written
// from the kernel's option reference: the shared field groups, then each
// kind's types. A `vet` tag names how the helper must judge the option:
// Path (a file read), WritePath (one created or written), ServedDir (a
// directory served to the network), PathList (one path or a list),
// HostsList, Program (run as root), ChildOptions (arguments for a child
// program), PrivateDir, Netns, Relay (unauthenticated clients relayed to a
// server), RelayMap, RelayAddress (every connection forwarded there),
// WildcardSNI, Masquerade, PluginOpts, FreeMap (names that are data).

import "encoding/json"

type any_ = json.RawMessage

// §2.1 dial fields.
type Dial struct {
	Detour               string   `json:"detour"`
	BindInterface        string   `json:"bind_interface"`
	Inet4BindAddress     string   `json:"inet4_bind_address"`
	Inet6BindAddress     string   `json:"inet6_bind_address"`
	BindAddressNoPort    bool     `json:"bind_address_no_port"`
	ProtectPath          *string  `json:"protect_path" vet:"Path"`
	RoutingMark          any_     `json:"routing_mark"`
	Netns                *string  `json:"netns" vet:"Netns"`
	ReuseAddr            bool     `json:"reuse_addr"`
	ConnectTimeout       string   `json:"connect_timeout"`
	TCPFastOpen          bool     `json:"tcp_fast_open"`
	TCPMultiPath         bool     `json:"tcp_multi_path"`
	UDPFragment          *bool    `json:"udp_fragment"`
	DisableTCPKeepAlive  bool     `json:"disable_tcp_keep_alive"`
	TCPKeepAlive         string   `json:"tcp_keep_alive"`
	TCPKeepAliveInterval string   `json:"tcp_keep_alive_interval"`
	DomainStrategy       string   `json:"domain_strategy"`
	FallbackDelay        string   `json:"fallback_delay"`
	NetworkStrategy      string   `json:"network_strategy"`
	NetworkType          Listable `json:"network_type"`
	FallbackNetworkType  Listable `json:"fallback_network_type"`
	DomainResolver       any_     `json:"domain_resolver"`
}

// §2.2 listen fields.
type Listen struct {
	Listen                      string  `json:"listen"`
	ListenPort                  int     `json:"listen_port"`
	BindInterface               string  `json:"bind_interface"`
	RoutingMark                 any_    `json:"routing_mark"`
	ReuseAddr                   bool    `json:"reuse_addr"`
	Netns                       *string `json:"netns" vet:"Netns"`
	Detour                      string  `json:"detour"`
	ProxyProtocol               bool    `json:"proxy_protocol"`
	ProxyProtocolAcceptNoHeader bool    `json:"proxy_protocol_accept_no_header"`
	Sniff                       bool    `json:"sniff"`
	SniffOverrideDestination    bool    `json:"sniff_override_destination"`
	SniffTimeout                string  `json:"sniff_timeout"`
	DomainStrategy              string  `json:"domain_strategy"`
	UDPDisableDomainUnmapping   bool    `json:"udp_disable_domain_unmapping"`
	TCPFastOpen                 bool    `json:"tcp_fast_open"`
	TCPMultiPath                bool    `json:"tcp_multi_path"`
	UDPFragment                 *bool   `json:"udp_fragment"`
	UDPTimeout                  any_    `json:"udp_timeout"`
	DisableTCPKeepAlive         bool    `json:"disable_tcp_keep_alive"`
	TCPKeepAlive                string  `json:"tcp_keep_alive"`
	TCPKeepAliveInterval        string  `json:"tcp_keep_alive_interval"`
}

// A server to dial: relays, handshakes, mesh peers.
type Server struct {
	Server     string `json:"server"`
	ServerPort int    `json:"server_port"`
	Dial
}

// §2.3 inbound TLS.
type InboundTLS struct {
	Enabled               bool            `json:"enabled"`
	ServerName            string          `json:"server_name"`
	Insecure              bool            `json:"insecure"`
	ALPN                  Listable        `json:"alpn"`
	MinVersion            string          `json:"min_version"`
	MaxVersion            string          `json:"max_version"`
	CipherSuites          Listable        `json:"cipher_suites"`
	Certificate           Listable        `json:"certificate"`
	CertificatePath       *Listable       `json:"certificate_path" vet:"PathList"`
	Key                   Listable        `json:"key"`
	KeyPath               *string         `json:"key_path" vet:"Path"`
	ClientAuthentication  string          `json:"client_authentication"`
	ClientCertificate     Listable        `json:"client_certificate"`
	ClientCertificatePath *Listable       `json:"client_certificate_path" vet:"PathList"`
	ClientCertificateKey  Listable        `json:"client_certificate_public_key_sha256"`
	KernelTx              bool            `json:"kernel_tx"`
	KernelRx              bool            `json:"kernel_rx"`
	ACME                  *ACME           `json:"acme"`
	ECH                   *InboundECH     `json:"ech"`
	Reality               *InboundReality `json:"reality"`
}

type ACME struct {
	Domain                  Listable `json:"domain"`
	DataDirectory           *string  `json:"data_directory" vet:"WritePath"`
	DefaultServerName       string   `json:"default_server_name"`
	Email                   string   `json:"email"`
	Provider                string   `json:"provider"`
	DisableHTTPChallenge    bool     `json:"disable_http_challenge"`
	DisableTLSALPNChallenge bool     `json:"disable_tls_alpn_challenge"`
	AlternativeHTTPPort     int      `json:"alternative_http_port"`
	AlternativeTLSPort      int      `json:"alternative_tls_port"`
	ExternalAccount         *struct {
		KeyID  string `json:"key_id"`
		MACKey string `json:"mac_key"`
	} `json:"external_account"`
	DNS01Challenge *DNS01 `json:"dns01_challenge"`
}

type DNS01 struct {
	Provider        string `json:"provider"`
	AccessKeyID     string `json:"access_key_id"`
	AccessKeySecret string `json:"access_key_secret"`
	RegionID        string `json:"region_id"`
	SecurityToken   string `json:"security_token"`
	APIToken        string `json:"api_token"`
	ZoneToken       string `json:"zone_token"`
	Username        string `json:"username"`
	Password        string `json:"password"`
	Subdomain       string `json:"subdomain"`
	ServerURL       string `json:"server_url"`
}

type InboundECH struct {
	Enabled bool     `json:"enabled"`
	Key     Listable `json:"key"`
	KeyPath *string  `json:"key_path" vet:"Path"`
	PQ      bool     `json:"pq_signature_schemes_enabled"`
	DRS     bool     `json:"dynamic_record_sizing_disabled"`
}

type InboundReality struct {
	Enabled           bool     `json:"enabled"`
	Handshake         *Server  `json:"handshake" vet:"Relay"`
	PrivateKey        string   `json:"private_key"`
	ShortID           Listable `json:"short_id"`
	MaxTimeDifference string   `json:"max_time_difference"`
}

// §2.4 outbound TLS.
type OutboundTLS struct {
	Enabled               bool     `json:"enabled"`
	DisableSNI            bool     `json:"disable_sni"`
	ServerName            string   `json:"server_name"`
	Insecure              bool     `json:"insecure"`
	ALPN                  Listable `json:"alpn"`
	MinVersion            string   `json:"min_version"`
	MaxVersion            string   `json:"max_version"`
	CipherSuites          Listable `json:"cipher_suites"`
	Certificate           Listable `json:"certificate"`
	CertificatePath       *string  `json:"certificate_path" vet:"PathList"`
	CertificatePublicKey  Listable `json:"certificate_public_key_sha256"`
	ClientCertificate     Listable `json:"client_certificate"`
	ClientCertificatePath *string  `json:"client_certificate_path" vet:"PathList"`
	ClientKey             Listable `json:"client_key"`
	ClientKeyPath         *string  `json:"client_key_path" vet:"Path"`
	KernelTx              bool     `json:"kernel_tx"`
	KernelRx              bool     `json:"kernel_rx"`
	Fragment              bool     `json:"fragment"`
	RecordFragment        bool     `json:"record_fragment"`
	ECH                   *struct {
		Enabled         bool     `json:"enabled"`
		Config          Listable `json:"config"`
		ConfigPath      *string  `json:"config_path" vet:"Path"`
		QueryServerName string   `json:"query_server_name"`
	} `json:"ech"`
	UTLS *struct {
		Enabled     bool   `json:"enabled"`
		Fingerprint string `json:"fingerprint"`
	} `json:"utls"`
	Reality *struct {
		Enabled   bool   `json:"enabled"`
		PublicKey string `json:"public_key"`
		ShortID   string `json:"short_id"`
	} `json:"reality"`
}

// §2.5 transports.
type Transport struct{ Typed }

func (t *Transport) UnmarshalJSON(b []byte) (err error) {
	t.Typed, err = decodeTyped(b, "transport", map[string]func() any{
		"http": func() any { return &HTTPTransport{} },
		"ws":   func() any { return &WSTransport{} },
		"quic": func() any {
			return &struct {
				Type string `json:"type"`
			}{}
		},
		"grpc":        func() any { return &GRPCTransport{} },
		"httpupgrade": func() any { return &WSTransport{} },
	}, nil)
	return
}

type Headers map[string]Listable

type HTTPTransport struct {
	Type        string   `json:"type"`
	Host        Listable `json:"host"`
	Path        string   `json:"path"`
	Method      string   `json:"method"`
	Headers     Headers  `json:"headers" vet:"FreeMap"`
	IdleTimeout string   `json:"idle_timeout"`
	PingTimeout string   `json:"ping_timeout"`
}

type WSTransport struct {
	Type                string  `json:"type"`
	Host                string  `json:"host"`
	Path                string  `json:"path"`
	Headers             Headers `json:"headers" vet:"FreeMap"`
	MaxEarlyData        int     `json:"max_early_data"`
	EarlyDataHeaderName string  `json:"early_data_header_name"`
}

type GRPCTransport struct {
	Type                string `json:"type"`
	ServiceName         string `json:"service_name"`
	IdleTimeout         string `json:"idle_timeout"`
	PingTimeout         string `json:"ping_timeout"`
	PermitWithoutStream bool   `json:"permit_without_stream"`
}

type Multiplex struct {
	Enabled        bool   `json:"enabled"`
	Protocol       string `json:"protocol"`
	MaxConnections int    `json:"max_connections"`
	MinStreams     int    `json:"min_streams"`
	MaxStreams     int    `json:"max_streams"`
	Padding        bool   `json:"padding"`
	Brutal         *struct {
		Enabled  bool `json:"enabled"`
		UpMbps   int  `json:"up_mbps"`
		DownMbps int  `json:"down_mbps"`
	} `json:"brutal"`
}

type User struct {
	Name     string `json:"name"`
	Username string `json:"username"`
	Password string `json:"password"`
	UUID     string `json:"uuid"`
	Flow     string `json:"flow"`
	AlterID  int    `json:"alterId"`
	Auth     string `json:"auth"`
}
