#ifndef PTT_SCREEN_REGISTRY_H
#define PTT_SCREEN_REGISTRY_H

#include <functional>

#include <QHash>
#include <QString>
#include <QVariantMap>

class BaseViewController;

/* The screens of the window's areas, made by name. Each area registers its factories at
 * start-up, so that the shell, below them, can open a screen it does not know. A screen that
 * no area has registered yet is logged and not made. Main thread only. */
class ScreenRegistry {
public:
    using Factory = std::function<BaseViewController*(const QVariantMap& arguments)>;

    static ScreenRegistry& shared();

    void registerFactory(const QString& name, Factory factory);
    bool has(const QString& name) const;
    /* A new screen, owned by the caller, or null when none is registered under the name. */
    BaseViewController* make(const QString& name, const QVariantMap& arguments = {}) const;
    /* Forgets every factory (tests). */
    void clear();

private:
    QHash<QString, Factory> factories_;
};

#endif
