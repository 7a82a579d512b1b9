// What the proxy serves at its service address: the setup page for people
// (install steps per system, what the proxy sees of this device, the
// household's counts), and the CA certificate in the forms each system
// installs (PEM, DER, an Apple configuration profile).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ks_string.h"
#include "http/household.h"

// Paths below the service address.
inline constexpr std::string_view SETUP_PATH_PEM = "/ca.crt";
inline constexpr std::string_view SETUP_PATH_DER = "/ca.der";
inline constexpr std::string_view SETUP_PATH_PROFILE = "/quillmere.mobileconfig";

struct service_call {
  std::string_view url;     // the request's url: scheme, service address, target
  std::string_view header;  // the request header's bytes
  std::string_view client;  // the asking device's address
  std::string_view ca_pem;  // the CA certificate file's text; empty without the HTTPS engine
};

// The whole reply to a request addressed to the service address. The root
// answers a browser (an Accept naming text/html) with the setup page and
// anything else with the CA certificate download; the CA's own paths give
// the certificate with a file name; any other path the error script.
// Empties and fills `out`; returns the reply's length.
int service_address_reply(ks_string *out, const service_call &call);
// Whether that reply is the CA certificate (in any of its forms).
bool service_serves_ca(const service_call &call);

// Pieces of it.
bool http_accepts_html(std::string_view header);
// The first certificate of a PEM text as DER: 0, or -1 when there is none.
int pem_certificate_der(std::string_view pem, std::string *der);
std::string base64_encode(std::string_view bytes);
// `ca_name`: the CA's common name, as devices list it.
std::string setup_page_html(const household_view &view, bool ca_available,
                            std::string_view ca_name);
// The first common name in a certificate (DER): for a CA, its issuer's and
// subject's alike. Empty when there is none to read.
std::string der_common_name(std::string_view der);
std::string blocked_chart_svg(const household_view &view);
// An unsigned configuration profile whose payload is the CA (DER).
std::string apple_ca_profile(std::string_view der);
