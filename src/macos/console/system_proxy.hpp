// The Mac's own proxy settings, for a package run whose environment names no proxy: under the macOS
// Installer or a device-management agent the environment is empty, and a Mac behind a mandatory proxy
// could otherwise never fetch its artifacts. They are read from the dynamic store ("scutil --proxy")
// and handed to the download as a plain setting. What the download cannot follow (a proxy
// auto-configuration file, automatic discovery, a SOCKS-only setup, a value that does not read) is
// refused with the setting's name, never replaced by a direct connection the network may forbid or
// watch. Which proxy carries the bytes decides nothing about trust: every artifact is still verified
// against its signed digest and signature.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "download/http_client.hpp"
#include "os/host_layout.hpp"

namespace halcyra::macos {

// The answer of "scutil --proxy": HTTPSEnable/HTTPSProxy/HTTPSPort, HTTPEnable/HTTPProxy/HTTPPort and
// ExceptionsList ("*.example.com" becomes ".example.com"). ProxyAutoConfigEnable,
// ProxyAutoDiscoveryEnable or a SOCKSEnable without an HTTP(S) proxy is refused with a text naming it.
std::expected<download::SystemProxy, std::string> parse_system_proxy(std::string_view scutil_answer);

// Runs the layout's scutil with "--proxy" through the bounded runner (2 s) when the download first
// asks, and reads its answer.
download::SystemProxySource system_proxy_source(const os::HostLayout& layout);

}  // namespace halcyra::macos
