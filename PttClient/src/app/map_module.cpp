/*
 * Loads the map library on demand and hosts its screen in a tab. The registry's factory either
 * asks the module for a screen at once or returns a light MapTabScreen, which asks for one just
 * before it first appears. Both ways go through makeScreen and load, which share one static record
 * of the library, its entry point and whether loading was tried. The tab then forwards its four
 * appearance calls to the hosted screen, or shows a label if there is none.
 */
#include "map_module.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLibrary>
#include <QVBoxLayout>

#include "app_log.h"
#include "map_module_entry.h"
#include "screen_registry.h"
#include "string_table.h"

namespace {

const QString kTag = QStringLiteral("[MapModule] ");

// makeScreen is set only after both the load and the symbol lookup succeed, so it doubles as the
// loaded flag.
struct Module {
    QString path;
    QLibrary library;
    PttMapMakeScreen makeScreen = nullptr;
    bool tried = false;
};

Module& module()
{
    static Module loaded;
    return loaded;
}

QString modulePath()
{
    const QString& given = module().path;
    return given.isEmpty() ? QCoreApplication::applicationDirPath() + "/" PTT_MAP_MODULE_FILE : given;
}

} // namespace

namespace MapModule {

void registerScreens()
{
    ScreenRegistry::shared().registerFactory("MapViewController", [](const QVariantMap& arguments) -> BaseViewController* {
        if (arguments.contains("user"))
            return makeScreen(arguments);
        return new MapTabScreen;
    });
}

bool load()
{
    Module& m = module();
    // One attempt per run: after a failure, tried stays set and later calls return false without
    // another load or log line.
    if (m.makeScreen || m.tried)
        return m.makeScreen != nullptr;
    m.tried = true;
    m.library.setFileName(modulePath());
    // Every symbol at once: one the program lacks fails the load, not a later call.
    m.library.setLoadHints(QLibrary::ResolveAllSymbolsHint);
    if (!m.library.load()) {
        appLog(AppLog::Error, kTag + "Cannot load the map: " + m.library.errorString());
        return false;
    }
    m.makeScreen = reinterpret_cast<PttMapMakeScreen>(m.library.resolve(PTT_MAP_MAKE_SCREEN_SYMBOL));
    if (!m.makeScreen) {
        appLog(AppLog::Error, kTag + "The map module has no screen: " + m.library.errorString());
        return false;
    }
    appLog(kTag + "Map loaded from " + m.library.fileName());
    return true;
}

bool isLoaded()
{
    return module().makeScreen != nullptr;
}

BaseViewController* makeScreen(const QVariantMap& arguments)
{
    return load() ? module().makeScreen(arguments) : nullptr;
}

void setPath(const QString& path)
{
    // Read only when load() makes its single attempt, so it has to be set before the first map is
    // asked for.
    module().path = path;
}

} // namespace MapModule

MapTabScreen::MapTabScreen(QWidget* parent) : BaseViewController(parent)
{
    setObjectName("MapTabScreen");
    setTitle(localized("Menu_Tab_Map"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void MapTabScreen::makeMapScreen()
{
    // The label is permanent once made, so a failed tab does not try again. A hosted screen that
    // gets destroyed clears the QPointer, and the next appearance makes a new one.
    if (mapScreen_ || unavailable_)
        return;
    mapScreen_ = MapModule::makeScreen({});
    if (!mapScreen_) {
        unavailable_ = new QLabel(localized("Map_NotLoaded"), this);
        unavailable_->setObjectName("mapNotLoaded");
        unavailable_->setTextFormat(Qt::PlainText);
        unavailable_->setAlignment(Qt::AlignCenter);
        layout()->addWidget(unavailable_);
        return;
    }
    mapScreen_->setParent(this);
    layout()->addWidget(mapScreen_);
    // setParent() hides a widget, so the screen must be shown explicitly.
    mapScreen_->show();
}

void MapTabScreen::viewWillAppear(bool animated)
{
    makeMapScreen();
    if (mapScreen_)
        mapScreen_->beginAppearance(true, animated);
}

void MapTabScreen::viewDidAppear(bool animated)
{
    if (mapScreen_)
        mapScreen_->endAppearance(true, animated);
}

void MapTabScreen::viewWillDisappear(bool animated)
{
    if (mapScreen_)
        mapScreen_->beginAppearance(false, animated);
}

void MapTabScreen::viewDidDisappear(bool animated)
{
    if (mapScreen_)
        mapScreen_->endAppearance(false, animated);
}
