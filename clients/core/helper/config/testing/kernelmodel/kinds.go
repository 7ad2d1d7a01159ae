package main

import "encoding/json"

// §7 inbounds.
type Inbound struct{ Typed }

type InboundBase struct {
	Type string `json:"type"`
	Tag  string `json:"tag"`
	Listen
}

type TLSInbound struct {
	InboundBase
	TLS       *InboundTLS `json:"tls"`
	Users     []User      `json:"users"`
	Multiplex *Multiplex  `json:"multiplex"`
	Transport *Transport  `json:"transport"`
}

type TunInbound struct {
	Type                     string   `json:"type"`
	Tag                      string   `json:"tag"`
	InterfaceName            string   `json:"interface_name"`
	Address                  Listable `json:"address"`
	Inet4Address             Listable `json:"inet4_address"`
	Inet6Address             Listable `json:"inet6_address"`
	MTU                      int      `json:"mtu"`
	AutoRoute                bool     `json:"auto_route"`
	StrictRoute              bool     `json:"strict_route"`
	RouteAddress             Listable `json:"route_address"`
	RouteExcludeAddress      Listable `json:"route_exclude_address"`
	RouteAddressSet          Listable `json:"route_address_set"`
	RouteExcludeAddressSet   Listable `json:"route_exclude_address_set"`
	Inet4RouteAddress        Listable `json:"inet4_route_address"`
	Inet6RouteAddress        Listable `json:"inet6_route_address"`
	Inet4RouteExcludeAddress Listable `json:"inet4_route_exclude_address"`
	Inet6RouteExcludeAddress Listable `json:"inet6_route_exclude_address"`
	AutoRedirect             bool     `json:"auto_redirect"`
	AutoRedirectInputMark    any_     `json:"auto_redirect_input_mark"`
	AutoRedirectOutputMark   any_     `json:"auto_redirect_output_mark"`
	AutoRedirectResetMark    any_     `json:"auto_redirect_reset_mark"`
	AutoRedirectNFQueue      int      `json:"auto_redirect_nfqueue"`
	AutoRedirectFallback     int      `json:"auto_redirect_iproute2_fallback_rule_index"`
	IPRoute2TableIndex       int      `json:"iproute2_table_index"`
	IPRoute2RuleIndex        int      `json:"iproute2_rule_index"`
	IncludeInterface         Listable `json:"include_interface"`
	ExcludeInterface         Listable `json:"exclude_interface"`
	IncludeUID               Listable `json:"include_uid"`
	IncludeUIDRange          Listable `json:"include_uid_range"`
	ExcludeUID               Listable `json:"exclude_uid"`
	ExcludeUIDRange          Listable `json:"exclude_uid_range"`
	IncludeAndroidUser       Listable `json:"include_android_user"`
	IncludePackage           Listable `json:"include_package"`
	ExcludePackage           Listable `json:"exclude_package"`
	ExcludeMPTCP             bool     `json:"exclude_mptcp"`
	LoopbackAddress          Listable `json:"loopback_address"`
	Platform                 *struct {
		HTTPProxy *struct {
			Enabled      bool     `json:"enabled"`
			Server       string   `json:"server"`
			ServerPort   int      `json:"server_port"`
			BypassDomain Listable `json:"bypass_domain"`
			MatchDomain  Listable `json:"match_domain"`
		} `json:"http_proxy"`
	} `json:"platform"`
	Stack                  string `json:"stack"`
	UDPTimeout             any_   `json:"udp_timeout"`
	GSO                    bool   `json:"gso"`
	EndpointIndependentNat bool   `json:"endpoint_independent_nat"`
	Sniff                  bool   `json:"sniff"`
	SniffOverrideDest      bool   `json:"sniff_override_destination"`
	DomainStrategy         string `json:"domain_strategy"`
}

type DirectInbound struct {
	InboundBase
	Network         string  `json:"network"`
	OverrideAddress *string `json:"override_address" vet:"RelayAddress"`
	OverridePort    int     `json:"override_port"`
}

type ProxyInbound struct {
	TLSInbound
	SetSystemProxy bool `json:"set_system_proxy"`
	DomainResolver any_ `json:"domain_resolver"`
}

type ShadowsocksInbound struct {
	InboundBase
	Network      Listable `json:"network"`
	Method       string   `json:"method"`
	Password     string   `json:"password"`
	Users        []User   `json:"users"`
	Destinations []struct {
		Name     string `json:"name"`
		Server   string `json:"server"`
		Port     int    `json:"server_port"`
		Password string `json:"password"`
	} `json:"destinations"`
	Managed   bool       `json:"managed"`
	Multiplex *Multiplex `json:"multiplex"`
}

type TrojanInbound struct {
	TLSInbound
	Fallback        *Server           `json:"fallback" vet:"Relay"`
	FallbackForALPN map[string]Server `json:"fallback_for_alpn" vet:"RelayMap"`
}

type ShadowTLSInbound struct {
	InboundBase
	Version                int               `json:"version"`
	Password               string            `json:"password"`
	Users                  []User            `json:"users"`
	Handshake              *Server           `json:"handshake" vet:"Relay"`
	HandshakeForServerName map[string]Server `json:"handshake_for_server_name" vet:"RelayMap"`
	StrictMode             bool              `json:"strict_mode"`
	WildcardSNI            *string           `json:"wildcard_sni" vet:"WildcardSNI"`
}

type Hysteria2Inbound struct {
	TLSInbound
	UpMbps                int         `json:"up_mbps"`
	DownMbps              int         `json:"down_mbps"`
	Obfs                  any_        `json:"obfs"`
	IgnoreClientBandwidth bool        `json:"ignore_client_bandwidth"`
	Masquerade            *Masquerade `json:"masquerade" vet:"Masquerade"`
	BrutalDebug           bool        `json:"brutal_debug"`
}

// The object form of the hysteria2 masquerade; its text form is a URL.
type Masquerade struct {
	URL    *string
	Object Typed
}

func (m *Masquerade) UnmarshalJSON(b []byte) (err error) {
	var s string
	if json.Unmarshal(b, &s) == nil {
		m.URL = &s
		return nil
	}
	m.Object, err = decodeTyped(b, "masquerade", map[string]func() any{
		"file": func() any {
			return &struct {
				Type      string  `json:"type"`
				Directory *string `json:"directory" vet:"ServedDir"`
			}{}
		},
		"proxy": func() any {
			return &struct {
				Type        string `json:"type"`
				URL         string `json:"url"`
				RewriteHost bool   `json:"rewrite_host"`
			}{}
		},
		"string": func() any {
			return &struct {
				Type       string  `json:"type"`
				StatusCode int     `json:"status_code"`
				Headers    Headers `json:"headers" vet:"FreeMap"`
				Content    string  `json:"content"`
			}{}
		},
	}, nil)
	return
}

type GenericInbound struct {
	TLSInbound
	Obfs              any_     `json:"obfs"`
	UpMbps            int      `json:"up_mbps"`
	DownMbps          int      `json:"down_mbps"`
	CongestionControl string   `json:"congestion_control"`
	PaddingScheme     Listable `json:"padding_scheme"`
	Network           any_     `json:"network"`
}

func (i *Inbound) UnmarshalJSON(b []byte) (err error) {
	generic := func() any { return &GenericInbound{} }
	i.Typed, err = decodeTyped(b, "inbounds", map[string]func() any{
		"tun":      func() any { return &TunInbound{} },
		"redirect": func() any { return &InboundBase{} },
		"tproxy": func() any {
			return &struct {
				InboundBase
				Network string `json:"network"`
			}{}
		},
		"direct":       func() any { return &DirectInbound{} },
		"socks":        func() any { return &ProxyInbound{} },
		"http":         func() any { return &ProxyInbound{} },
		"mixed":        func() any { return &ProxyInbound{} },
		"shadowsocks":  func() any { return &ShadowsocksInbound{} },
		"vmess":        generic,
		"trojan":       func() any { return &TrojanInbound{} },
		"naive":        generic,
		"shadowtls":    func() any { return &ShadowTLSInbound{} },
		"vless":        generic,
		"hysteria":     generic,
		"tuic":         generic,
		"hysteria2":    func() any { return &Hysteria2Inbound{} },
		"shadowsocksr": func() any { return &InboundBase{} },
		"anytls":       generic,
	}, nil)
	return
}
