// The call labels show names from peers as they are, never as rich text.
#include <gtest/gtest.h>

#include <QLabel>

#include "call_fixture.h"
#include "qstring_print.h"
#include "utils.h"
#include "velk.h"

using namespace CallFixture;

// Each loader is handed a label already set to rich text, so a plain format afterwards can only
// have been set by the loader itself.
TEST(CallLabels, ShowPeerTextsAsPlainText)
{
    velk* core = newConnectedCore();
    ASSERT_NE(core, nullptr);
    VelkCall call = newCall(core, "plain@127.0.0.1");
    ASSERT_FALSE(call.isNull());
    setTypeAndDirection(core, call, VELK_CALL_TYPE_ONE_TO_ONE, VELK_CALL_DIRECTION_INCOMING);
    const char* hostile = "<img src=\"file:///etc/passwd\"><b>Bob</b>";
    setUser(core, call, "sip:bob@poc.test", hostile);

    using Loader = void (*)(QLabel*, const VelkCall&);
    // The elapsed-time loader takes a time instead of a call, so a lambda gives it the common
    // signature and passes 0.
    const struct {
        const char* name;
        Loader load;
    } loaders[] = {{"name", Utils::loadCallNameUILabel},
                   {"type", Utils::loadCallTypeUILabel},
                   {"status", Utils::loadStatusUILabel},
                   {"elapsed", [](QLabel* label, const VelkCall&) { Utils::loadElapsedTimeUILabel(label, 0); }}};
    for (const auto& loader : loaders) {
        SCOPED_TRACE(loader.name);
        QLabel label;
        label.setTextFormat(Qt::RichText); // as a cell reused from a rich-text use would be
        loader.load(&label, call);
        EXPECT_EQ(label.textFormat(), Qt::PlainText);
    }
    // text() gives back the string whatever the format, so equality shows the tags were neither
    // escaped nor stripped.
    QLabel name;
    Utils::loadCallNameUILabel(&name, call);
    EXPECT_EQ(name.text(), QString(hostile));

    endCall(core, call);
    // Drops this handle to the call before the core it came from is freed.
    call = VelkCall();
    velk_free(core);
}
