// The map on the offscreen platform, where its widget cannot run.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include "map_view.h"
#include "services_support.h"

TEST(MapViewOffscreen, SaysThereIsNoMapAndKeepsItsPins)
{
    ServicesTest::LogLines log;
    MapView view;
    view.setPin("alice", MapPin{52.5, 13.4, QImage(), "Alice"});
    view.resize(400, 300);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_FALSE(view.isMapReady());
    EXPECT_FALSE(view.marbleWidget());
    EXPECT_TRUE(log.contains("No map on the offscreen platform"));
    auto* label = view.findChild<QLabel*>();
    ASSERT_TRUE(label);
    EXPECT_TRUE(label->isVisible());
    EXPECT_FALSE(label->text().isEmpty());
    // Showing again does not try once more.
    view.hide();
    view.show();
    EXPECT_EQ(log.count("No map on the offscreen platform"), 1);
    EXPECT_EQ(view.pinCount(), 1);
    EXPECT_TRUE(view.centerOnPin("alice"));
    EXPECT_FALSE(view.center());
    EXPECT_FALSE(view.pinPosition("alice"));
}
