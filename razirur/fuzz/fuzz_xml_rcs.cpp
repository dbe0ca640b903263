// Feeds arbitrary bytes, not NUL-terminated, to the readers of media-upload answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>

#include "velk_log.h"
#include "velk_xml_rcs.h"

namespace {

void discardLog(int, const char*) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    velk_log_set_callback(discardLog);
    const QByteArray answer = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
    (void)velk_xml_file_resume_end(answer);
    free(velk_xml_file_resume_url(answer));
    QByteArray url;
    velk_xml_file_info_url(url, answer);
    return 0;
}
