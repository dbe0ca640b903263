#include "fuzz_codec_decode.h"
#include "velk_codec_opus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return velk_fuzz_codec_decode(&velk_payload_type_opus, data, size);
}
