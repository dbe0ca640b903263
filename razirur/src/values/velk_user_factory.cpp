#include "velk_user_factory.h"

VelkUser VelkUserFactory::user(const char* uri, const char* name)
{
    return user(QByteArray(uri ? uri : ""), name);
}

VelkUser VelkUserFactory::user(const QByteArray& key, const char* name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = users_.find(key);
    if (found != users_.end()) {
        if (*found->name() == '\0')
            found->setName(name);
        return *found;
    }
    VelkUser made(key.constData(), name);
    users_.insert(key, made);
    return made;
}

VelkUser VelkUserFactory::userForContact(const VelkContact& contact)
{
    return user(contact.uri(), contact.name());
}
