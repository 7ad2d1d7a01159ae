package main

// §10 services.
type Service struct{ Typed }

type ServiceBase struct {
	Type string `json:"type"`
	Tag  string `json:"tag"`
	Listen
	TLS *InboundTLS `json:"tls"`
}

type DERPService struct {
	ServiceBase
	ConfigPath           *string  `json:"config_path" vet:"WritePath"`
	VerifyClientEndpoint Listable `json:"verify_client_endpoint"`
	VerifyClientURL      []any_   `json:"verify_client_url"`
	Home                 string   `json:"home"`
	MeshWith             []struct {
		Server
		Host string       `json:"host"`
		TLS  *OutboundTLS `json:"tls"`
	} `json:"mesh_with"`
	MeshPSK     string  `json:"mesh_psk"`
	MeshPSKFile *string `json:"mesh_psk_file" vet:"Path"`
	STUN        any_    `json:"stun"`
}

type SSMAPIService struct {
	ServiceBase
	Servers   map[string]string `json:"servers" vet:"FreeMap"`
	CachePath *string           `json:"cache_path" vet:"WritePath"`
}

func (s *Service) UnmarshalJSON(b []byte) (err error) {
	s.Typed, err = decodeTyped(b, "services", map[string]func() any{
		"resolved": func() any { return &ServiceBase{} },
		"ssm-api":  func() any { return &SSMAPIService{} },
		"derp":     func() any { return &DERPService{} },
		"oom-killer": func() any {
			return &struct {
				Type              string `json:"type"`
				Tag               string `json:"tag"`
				MemoryLimit       any_   `json:"memory_limit"`
				SafetyMargin      any_   `json:"safety_margin"`
				MinInterval       string `json:"min_interval"`
				MaxInterval       string `json:"max_interval"`
				ChecksBeforeLimit int    `json:"checks_before_limit"`
			}{}
		},
	}, nil)
	return
}

// §3 dns.
type DNSServer struct{ Typed }

type DNSServerBase struct {
	Type string `json:"type"`
	Tag  string `json:"tag"`
	Dial
}

type RemoteDNSServer struct {
	DNSServerBase
	Server     string       `json:"server"`
	ServerPort int          `json:"server_port"`
	Path       string       `json:"path"`
	Method     string       `json:"method"`
	Headers    Headers      `json:"headers" vet:"FreeMap"`
	TLS        *OutboundTLS `json:"tls"`
}

type LegacyDNSServer struct {
	Type                 string `json:"type"`
	Tag                  string `json:"tag"`
	Address              string `json:"address"`
	AddressResolver      string `json:"address_resolver"`
	AddressStrategy      string `json:"address_strategy"`
	AddressFallbackDelay string `json:"address_fallback_delay"`
	Strategy             string `json:"strategy"`
	Detour               string `json:"detour"`
	ClientSubnet         string `json:"client_subnet"`
}

func (s *DNSServer) UnmarshalJSON(b []byte) (err error) {
	remote := func() any { return &RemoteDNSServer{} }
	s.Typed, err = decodeTyped(b, "dns.servers", map[string]func() any{
		"legacy": func() any { return &LegacyDNSServer{} },
		"tcp":    remote, "udp": remote, "tls": remote, "https": remote, "quic": remote, "h3": remote,
		"hosts": func() any {
			return &struct {
				Type       string              `json:"type"`
				Tag        string              `json:"tag"`
				Path       *Listable           `json:"path" vet:"HostsList"`
				Predefined map[string]Listable `json:"predefined" vet:"FreeMap"`
			}{}
		},
		"local": func() any {
			return &struct {
				DNSServerBase
				PreferGo bool `json:"prefer_go"`
			}{}
		},
		"fakeip": func() any {
			return &struct {
				Type       string `json:"type"`
				Tag        string `json:"tag"`
				Inet4Range string `json:"inet4_range"`
				Inet6Range string `json:"inet6_range"`
			}{}
		},
		"resolved": func() any {
			return &struct {
				Type                   string `json:"type"`
				Tag                    string `json:"tag"`
				Service                string `json:"service"`
				AcceptDefaultResolvers bool   `json:"accept_default_resolvers"`
			}{}
		},
		"dhcp": func() any {
			return &struct {
				DNSServerBase
				Interface string `json:"interface"`
			}{}
		},
		"tailscale": func() any {
			return &struct {
				Type                   string `json:"type"`
				Tag                    string `json:"tag"`
				Endpoint               string `json:"endpoint"`
				AcceptDefaultResolvers bool   `json:"accept_default_resolvers"`
			}{}
		},
	}, func() any { return &LegacyDNSServer{} })
	return
}

type DNS struct {
	Servers          []DNSServer `json:"servers"`
	Rules            []Rule      `json:"rules"`
	Final            string      `json:"final"`
	Strategy         string      `json:"strategy"`
	DisableCache     bool        `json:"disable_cache"`
	DisableExpire    bool        `json:"disable_expire"`
	IndependentCache bool        `json:"independent_cache"`
	CacheCapacity    int         `json:"cache_capacity"`
	ReverseMapping   bool        `json:"reverse_mapping"`
	ClientSubnet     string      `json:"client_subnet"`
	FakeIP           *struct {
		Enabled    bool   `json:"enabled"`
		Inet4Range string `json:"inet4_range"`
		Inet6Range string `json:"inet6_range"`
	} `json:"fakeip"`
}

// §9 route. One struct for default and logical rules, route and DNS rules.
type Rule struct {
	Type                    string              `json:"type"`
	Mode                    string              `json:"mode"`
	Rules                   []Rule              `json:"rules"`
	Invert                  bool                `json:"invert"`
	Inbound                 Listable            `json:"inbound"`
	Network                 Listable            `json:"network"`
	Protocol                Listable            `json:"protocol"`
	QueryType               Listable            `json:"query_type"`
	Domain                  Listable            `json:"domain"`
	DomainSuffix            Listable            `json:"domain_suffix"`
	DomainKeyword           Listable            `json:"domain_keyword"`
	DomainRegex             Listable            `json:"domain_regex"`
	IPCIDR                  Listable            `json:"ip_cidr"`
	IPIsPrivate             bool                `json:"ip_is_private"`
	Port                    Listable            `json:"port"`
	PortRange               Listable            `json:"port_range"`
	ProcessName             Listable            `json:"process_name"`
	ProcessPath             Listable            `json:"process_path"`
	ProcessPathRegex        Listable            `json:"process_path_regex"`
	User                    Listable            `json:"user"`
	UserID                  Listable            `json:"user_id"`
	PackageName             Listable            `json:"package_name"`
	RuleSet                 Listable            `json:"rule_set"`
	InterfaceAddress        map[string]Listable `json:"interface_address" vet:"FreeMap"`
	NetworkInterfaceAddress map[string]Listable `json:"network_interface_address" vet:"FreeMap"`
	ClashMode               string              `json:"clash_mode"`
	Action                  string              `json:"action"`
	Outbound                string              `json:"outbound"`
	Server                  string              `json:"server"`
	OverrideAddress         *string             `json:"override_address" vet:"RelayAddress"`
	OverridePort            int                 `json:"override_port"`
	Method                  string              `json:"method"`
	Sniffer                 Listable            `json:"sniffer"`
	Strategy                string              `json:"strategy"`
}

type RuleSet struct{ Typed }

func (r *RuleSet) UnmarshalJSON(b []byte) (err error) {
	inline := func() any {
		return &struct {
			Type  string `json:"type"`
			Tag   string `json:"tag"`
			Rules []Rule `json:"rules"`
		}{}
	}
	r.Typed, err = decodeTyped(b, "route.rule_set", map[string]func() any{
		"inline": inline,
		"local": func() any {
			return &struct {
				Type   string  `json:"type"`
				Tag    string  `json:"tag"`
				Format string  `json:"format"`
				Path   *string `json:"path" vet:"Path"`
			}{}
		},
		"remote": func() any {
			return &struct {
				Type           string `json:"type"`
				Tag            string `json:"tag"`
				Format         string `json:"format"`
				URL            string `json:"url"`
				DownloadDetour string `json:"download_detour"`
				UpdateInterval string `json:"update_interval"`
			}{}
		},
	}, inline)
	return
}

type Geo struct {
	Path           *string `json:"path" vet:"WritePath"`
	DownloadURL    string  `json:"download_url"`
	DownloadDetour string  `json:"download_detour"`
}

type Route struct {
	Rules                      []Rule    `json:"rules"`
	RuleSet                    []RuleSet `json:"rule_set"`
	Final                      string    `json:"final"`
	FindProcess                bool      `json:"find_process"`
	AutoDetectInterface        bool      `json:"auto_detect_interface"`
	OverrideAndroidVPN         bool      `json:"override_android_vpn"`
	DefaultInterface           string    `json:"default_interface"`
	DefaultMark                any_      `json:"default_mark"`
	DefaultDomainResolver      any_      `json:"default_domain_resolver"`
	DefaultNetworkStrategy     string    `json:"default_network_strategy"`
	DefaultNetworkType         Listable  `json:"default_network_type"`
	DefaultFallbackNetworkType Listable  `json:"default_fallback_network_type"`
	DefaultFallbackDelay       string    `json:"default_fallback_delay"`
	GeoIP                      *Geo      `json:"geoip"`
	Geosite                    *Geo      `json:"geosite"`
}

// §11 experimental.
type Experimental struct {
	CacheFile *struct {
		Enabled     bool    `json:"enabled"`
		Path        *string `json:"path" vet:"WritePath"`
		CacheID     string  `json:"cache_id"`
		StoreFakeIP bool    `json:"store_fakeip"`
		StoreRDRC   bool    `json:"store_rdrc"`
		RDRCTimeout string  `json:"rdrc_timeout"`
	} `json:"cache_file"`
	ClashAPI *struct {
		ExternalController               string   `json:"external_controller"`
		ExternalUI                       string   `json:"external_ui"`
		ExternalUIDownloadURL            string   `json:"external_ui_download_url"`
		ExternalUIDownloadDetour         string   `json:"external_ui_download_detour"`
		Secret                           string   `json:"secret"`
		DefaultMode                      string   `json:"default_mode"`
		AccessControlAllowOrigin         Listable `json:"access_control_allow_origin"`
		AccessControlAllowPrivateNetwork bool     `json:"access_control_allow_private_network"`
	} `json:"clash_api"`
	V2RayAPI *struct {
		Listen string `json:"listen"`
		Stats  *struct {
			Enabled   bool     `json:"enabled"`
			Inbounds  []string `json:"inbounds"`
			Outbounds []string `json:"outbounds"`
			Users     []string `json:"users"`
		} `json:"stats"`
	} `json:"v2ray_api"`
	Debug *struct {
		Listen       string `json:"listen"`
		GCPercent    int    `json:"gc_percent"`
		MaxStack     int    `json:"max_stack"`
		MaxThreads   int    `json:"max_threads"`
		PanicOnFault bool   `json:"panic_on_fault"`
		TraceBack    string `json:"trace_back"`
		MemoryLimit  any_   `json:"memory_limit"`
		OOMKiller    bool   `json:"oom_killer"`
	} `json:"debug"`
}

type Options struct {
	Log *struct {
		Disabled  bool   `json:"disabled"`
		Level     string `json:"level"`
		Output    string `json:"output"`
		Timestamp bool   `json:"timestamp"`
	} `json:"log"`
	DNS *DNS `json:"dns"`
	NTP *struct {
		Enabled       bool   `json:"enabled"`
		Server        string `json:"server"`
		ServerPort    int    `json:"server_port"`
		Interval      string `json:"interval"`
		WriteToSystem bool   `json:"write_to_system"`
		Dial
	} `json:"ntp"`
	Certificate *struct {
		Store                    string    `json:"store"`
		Certificate              Listable  `json:"certificate"`
		CertificatePath          *Listable `json:"certificate_path" vet:"PathList"`
		CertificateDirectoryPath *Listable `json:"certificate_directory_path" vet:"PathList"`
	} `json:"certificate"`
	Endpoints    []Endpoint    `json:"endpoints"`
	Inbounds     []Inbound     `json:"inbounds"`
	Outbounds    []Outbound    `json:"outbounds"`
	Route        *Route        `json:"route"`
	Services     []Service     `json:"services"`
	Experimental *Experimental `json:"experimental"`
}
