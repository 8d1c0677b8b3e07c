#include "ServiceRequest.h"

#include "console/cipher/HexChain.h"

#include <curl/curl.h>

#include <memory>

namespace qbx::console {
namespace {

struct CurlFree {
    void operator()(CURL* curl) const noexcept { curl_easy_cleanup(curl); }
};

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

}  // namespace

std::string BuildCommandText(std::string_view command, const std::vector<CommandLine>& lines) {
    std::string text = "aFlag=" + std::string(command) + "\r\n";
    for (const auto& [name, value] : lines) text += name + "=" + value + "\r\n";
    return text;
}

std::string BaseUrlOf(std::string_view host, int port) {
    return "http://" + std::string(host) + ":" + std::to_string(port) + "/";
}

std::optional<std::string> SendRequest(const std::string& baseUrl, std::string_view commandText,
                                       std::string_view commandKey) {
    const std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return std::nullopt;
    const std::string url = baseUrl + cipher::HexChainEncode(commandText, commandKey);
    std::string body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
    if (curl_easy_perform(curl.get()) != CURLE_OK) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return std::nullopt;
    return body;
}

}  // namespace qbx::console
