#ifndef VELK_SIP_URI_H
#define VELK_SIP_URI_H

#include <QByteArray>
#include <QExplicitlySharedDataPointer>
#include <QSharedData>

struct osip_uri;

/* The parsed and printed forms of one URI. Each form is filled once, on first need. */
class VelkSipUriData : public QSharedData {
public:
    enum Flag {
        USER_REQUIRED = 1 << 0,
        PORT_REQUIRED = 1 << 1,
    };

    VelkSipUriData();
    virtual ~VelkSipUriData();
    VelkSipUriData(const VelkSipUriData&) = delete;
    VelkSipUriData& operator=(const VelkSipUriData&) = delete;

    /* Components as stored, never parsed on demand; the empty text when absent. */
    const char* user() const;
    const char* host() const;
    const char* port() const;
    const char* scheme() const;

    /* A component is set once; a second value is refused and logged. */
    void setUser(const char* value);
    void setHost(const char* value);
    void setPort(const char* value);
    void setScheme(const char* value);

    bool hasComponents() const;
    /* Parses `text` into the components; on failure the components stay empty. */
    bool parseText();
    /* Checks the required components and prints them into `text`; a VelkSipUri::Result. */
    int buildUriFromComponents();

    osip_uri* uri;
    QByteArray text;
    int flags;
};

/* A SIP URI made from a text or from components; copies share one data object. */
class VelkSipUri {
public:
    enum Result {
        URI_OK = 0,
        URI_MISSING_USER = 1,
        URI_MISSING_HOST = 2,
        URI_MISSING_SCHEME = 3,
        URI_INVALID = 4,
        URI_MISSING_PORT = 5,
    };

    VelkSipUri();
    explicit VelkSipUri(const char* text);
    VelkSipUri(const char* user, const char* host, const char* scheme);
    VelkSipUri(const char* host, int port, const char* scheme);
    VelkSipUri(const char* user, const char* host, int port, const char* scheme);
    VelkSipUri(const VelkSipUri& other) = default;
    VelkSipUri& operator=(const VelkSipUri& other) = default;
    virtual ~VelkSipUri();

    /* Texts stay owned by the URI and valid while its data lives. */
    const char* user() const;
    const char* host() const;
    const char* port() const;
    const char* param(const char* name) const;
    const char* toString() const;
    Result validate() const;

    QExplicitlySharedDataPointer<VelkSipUriData> d;

private:
    /* Parses the text on first need, so that every copy sees the components. */
    void parseIfNeeded() const;
};

#endif
