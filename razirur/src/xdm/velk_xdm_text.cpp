#include "velk_xdm_text.h"

#include <cstdlib>

#include "velk_xml_builders.h"

QByteArray velk_xdmc_escape(const char* text)
{
    char* escaped = velk_xml_escape(text ? text : "");
    QByteArray result(escaped ? escaped : "");
    free(escaped);
    // The documents quote their attributes with apostrophes.
    return result.replace('\'', "&#39;");
}

QByteArray velk_xdmc_attribute_predicate(const char* name, const char* value)
{
    QByteArray v(value ? value : "");
    if (!v.contains('\''))
        return QByteArray("[@") + name + "='" + v + "']";
    if (!v.contains('"'))
        return QByteArray("[@") + name + "=\"" + v + "\"]";
    return QByteArray();
}

const char* velk_xdmc_bool_text(bool on)
{
    return on ? "true" : "false";
}
