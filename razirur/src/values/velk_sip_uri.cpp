#include "velk_sip_uri.h"

#include <cstdio>

#include <osipparser2/osip_port.h>
#include <osipparser2/osip_uri.h>

#include "velk_log.h"
#include "velk_utils.h"

namespace {

const char kEmpty[] = "";

const char* orEmpty(const char* text)
{
    return text ? text : kEmpty;
}

/* Stores an owned copy in `slot` unless it already holds a value. */
void setOnce(char*& slot, const char* value, const char* refusal)
{
    if (slot) {
        velk_log(VELK_LOG_ERROR, "%s", refusal);
        return;
    }
    if (!velk_str_is_empty(value))
        slot = osip_strdup(value);
}

QByteArray trimmed(const char* text)
{
    return QByteArray(text ? text : kEmpty).trimmed();
}

QByteArray decimal(int port)
{
    return QByteArray::number(port);
}

} // namespace

VelkSipUriData::VelkSipUriData() : uri(nullptr), flags(0)
{
    osip_uri_init(&uri);
}

VelkSipUriData::~VelkSipUriData()
{
    osip_uri_free(uri);
}

const char* VelkSipUriData::user() const { return orEmpty(uri ? uri->username : nullptr); }
const char* VelkSipUriData::host() const { return orEmpty(uri ? uri->host : nullptr); }
const char* VelkSipUriData::port() const { return orEmpty(uri ? uri->port : nullptr); }
const char* VelkSipUriData::scheme() const { return orEmpty(uri ? uri->scheme : nullptr); }

void VelkSipUriData::setUser(const char* value)
{
    setOnce(uri->username, value, "[VelkSipUri]: Username already set!\n");
}

void VelkSipUriData::setHost(const char* value)
{
    setOnce(uri->host, value, "[VelkSipUri]: Host already set!\n");
}

void VelkSipUriData::setPort(const char* value)
{
    setOnce(uri->port, value, "[VelkSipUri]: Port already set!\n");
}

void VelkSipUriData::setScheme(const char* value)
{
    setOnce(uri->scheme, value, "[VelkSipUri]: Scheme already set!\n");
}

bool VelkSipUriData::hasComponents() const
{
    return !velk_str_is_empty(user()) || !velk_str_is_empty(host()) || !velk_str_is_empty(port())
        || !velk_str_is_empty(scheme());
}

bool VelkSipUriData::parseText()
{
    // The parser can fill some fields before it fails; a failed parse must leave no
    // components behind, or the URI would later pass as parsed.
    osip_uri_t* parsed = nullptr;
    if (osip_uri_init(&parsed) != OSIP_SUCCESS)
        return false;
    if (text.isEmpty() || osip_uri_parse(parsed, text.constData()) != OSIP_SUCCESS) {
        osip_uri_free(parsed);
        return false;
    }
    osip_uri_free(uri);
    uri = parsed;
    return true;
}

int VelkSipUriData::buildUriFromComponents()
{
    VELK_ASSUME(!velk_str_is_empty(host()), VelkSipUri::URI_MISSING_HOST);
    VELK_ASSUME(!velk_str_is_empty(scheme()), VelkSipUri::URI_MISSING_SCHEME);
    if (flags & USER_REQUIRED)
        VELK_ASSUME(!velk_str_is_empty(user()), VelkSipUri::URI_MISSING_USER);
    if (flags & PORT_REQUIRED)
        VELK_ASSUME(!velk_str_is_empty(port()), VelkSipUri::URI_MISSING_PORT);

    char* printed = nullptr;
    if (osip_uri_to_str(uri, &printed) != OSIP_SUCCESS || !printed) {
        osip_free(printed);
        return VelkSipUri::URI_INVALID;
    }
    text = QByteArray(printed);
    osip_free(printed);
    return text.isEmpty() ? VelkSipUri::URI_INVALID : VelkSipUri::URI_OK;
}

VelkSipUri::VelkSipUri() = default;

VelkSipUri::VelkSipUri(const char* text) : d(new VelkSipUriData)
{
    d->text = trimmed(text);
}

VelkSipUri::VelkSipUri(const char* user, const char* host, const char* scheme) : d(new VelkSipUriData)
{
    d->setUser(trimmed(user).constData());
    d->setHost(trimmed(host).constData());
    d->setScheme(scheme);
    d->flags = VelkSipUriData::USER_REQUIRED;
}

VelkSipUri::VelkSipUri(const char* host, int port, const char* scheme) : d(new VelkSipUriData)
{
    d->setHost(host);
    d->setPort(decimal(port).constData());
    d->setScheme(scheme);
    d->flags = VelkSipUriData::PORT_REQUIRED;
}

VelkSipUri::VelkSipUri(const char* user, const char* host, int port, const char* scheme)
    : d(new VelkSipUriData)
{
    d->setUser(user);
    d->setHost(host);
    d->setPort(decimal(port).constData());
    d->setScheme(scheme);
    d->flags = VelkSipUriData::USER_REQUIRED | VelkSipUriData::PORT_REQUIRED;
}

VelkSipUri::~VelkSipUri() = default;

void VelkSipUri::parseIfNeeded() const
{
    if (d && !d->hasComponents())
        (void)d->parseText();
}

const char* VelkSipUri::user() const
{
    parseIfNeeded();
    return d ? d->user() : kEmpty;
}

const char* VelkSipUri::host() const
{
    parseIfNeeded();
    return d ? d->host() : kEmpty;
}

const char* VelkSipUri::port() const
{
    parseIfNeeded();
    return d ? d->port() : kEmpty;
}

const char* VelkSipUri::param(const char* name) const
{
    parseIfNeeded();
    if (!d || velk_str_is_empty(name))
        return kEmpty;
    osip_uri_param_t* found = nullptr;
    if (osip_uri_uparam_get_byname(d->uri, const_cast<char*>(name), &found) != OSIP_SUCCESS || !found)
        return kEmpty;
    return orEmpty(found->gvalue);
}

const char* VelkSipUri::toString() const
{
    if (!d)
        return kEmpty;
    if (d->text.isEmpty() && d->hasComponents())
        (void)validate();
    return d->text.constData();
}

VelkSipUri::Result VelkSipUri::validate() const
{
    if (!d)
        return URI_INVALID;
    const bool hasText = !d->text.isEmpty();
    const bool hasComponents = d->hasComponents();
    if (hasText && hasComponents)
        return URI_OK;
    if (hasText)
        return d->parseText() ? URI_OK : URI_INVALID;
    if (!hasComponents)
        return URI_INVALID;
    return static_cast<Result>(d->buildUriFromComponents());
}
