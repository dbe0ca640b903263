#include "fuzz_codec_decode.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return velk_fuzz_codec_decode(&payload_type_speex_nb, data, size);
}
