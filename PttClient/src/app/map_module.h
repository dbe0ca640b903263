#ifndef PTT_MAP_MODULE_H
#define PTT_MAP_MODULE_H

#include <QPointer>
#include <QString>
#include <QVariantMap>

#include "base_view_controller.h"

class QLabel;

/* The map area as a module of its own, loaded the first time a map is shown: the map library
 * and the web engine it brings cost the program megabytes from the moment they are loaded,
 * whether the map is ever opened or not. Main thread only. */
namespace MapModule {

/* Registers "MapViewController" with the screen registry: the map tab's screen, which loads
 * the module when it first appears, and the one-user map ("user"), which loads it at once. */
void registerScreens();
/* Loads the module, once; false (logged) when it cannot be loaded. */
bool load();
bool isLoaded();
/* A screen of the module (as the registry's factory describes), or null when it cannot be
 * loaded. */
BaseViewController* makeScreen(const QVariantMap& arguments);
/* Where the module is: beside the program unless set here (tests). */
void setPath(const QString& path);

} // namespace MapModule

/* The map tab's root: holds the module's map screen, made when the tab first appears, and
 * passes its appearances on; says so when the map cannot be loaded. */
class MapTabScreen : public BaseViewController {
    Q_OBJECT
public:
    explicit MapTabScreen(QWidget* parent = nullptr);

    /* Null until the tab has appeared (and when the map could not be loaded). */
    BaseViewController* mapScreen() const { return mapScreen_; }

protected:
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidDisappear(bool animated) override;

private:
    void makeMapScreen();

    QPointer<BaseViewController> mapScreen_;
    QLabel* unavailable_ = nullptr;
};

#endif
