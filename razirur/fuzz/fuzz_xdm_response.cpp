// What the XDM server sends and the directory client reads byte by byte: response header
// lines (the ETag), body pieces, and names that become node selectors and cache files.
#include <cstddef>
#include <cstdint>
#include <string>

#include <curl/curl.h>

#include "fuzz_support.h"

#include "velk_xdm_cache.h"
#include "velk_xdm_groups.h"
#include "velk_xdm_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSilenceLog();
    std::string input(reinterpret_cast<const char*>(data), size);
    velk_xdmc_response_s response;
    size_t start = 0;
    while (start < input.size()) {
        size_t end = input.find('\n', start);
        end = end == std::string::npos ? input.size() : end + 1;
        std::string line = input.substr(start, end - start);
        http_server_copy_headers(&line[0], 1, line.size(), &response);
        http_client_copy_data(&line[0], 1, line.size(), &response);
        start = end;
    }
    (void)velk_xdmc_is_safe_name(QByteArray(input.data(), static_cast<int>(input.size())));
    (void)velk_xdmc_group_ascii_name(QByteArray(input.data(), static_cast<int>(input.size())));
    velk_xdmc_request_s request;
    request.handle = curl_easy_init();
    velk_xdmc_request_set_path(&request, input.c_str());
    curl_easy_cleanup(request.handle);
    return 0;
}
