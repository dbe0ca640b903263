// The chat list's rows measure their texts as the layout that paints them does: a text
// measured too narrow or too short would be cut in its bubble.
#include <gtest/gtest.h>

#include <climits>

#include <QFontMetrics>
#include <QRandomGenerator>

#include "chat_list_view.h"

namespace {

ChatRow rowOf(const QString& text)
{
    const VelkContact bob("sip:bob@poc.test", "Bob");
    ChatRow row;
    row.message = BaseChatMessage::initWithVelkMessage(VelkTextMessage(bob, text.toUtf8().constData()), text, bob);
    row.bubble = ChatBubble{QColor(Qt::green), false};
    return row;
}

/* The bubble's room for the text, beside what the layout of the text in that room needs. */
void expectMeasuredAsLaidOut(const QString& text, int width, const QFont& font)
{
    SCOPED_TRACE(text.toStdString() + " in " + std::to_string(width));
    const ChatRowLayout layout = ChatBubbleDelegate::layoutFor(rowOf(text), width, font);
    const QFontMetrics metrics(font);
    const int room = std::max(60, int(width * 0.7)) - 2 * ChatBubbleDelegate::kPadding;
    const QSize needed = metrics.boundingRect(QRect(0, 0, room, INT_MAX), Qt::TextWordWrap, text).size();
    EXPECT_EQ(layout.content.height(), needed.height());
    EXPECT_GE(layout.content.width(), std::max(needed.width(), 8));
    EXPECT_LE(layout.content.width(), std::max(needed.width(), 8) + 2);
    // It is painted in the width it was measured in.
    EXPECT_EQ(layout.textWidth, room);
}

TEST(ChatRows, TextsAreMeasuredAsTheirLayoutPaintsThem)
{
    ChatListView list;
    const QFont font = list.font();
    const QString texts[] = {
        "Hello",
        "Message 1234 of a long conversation",
        "words of letters and digits only which wrap over several lines in a narrow bubble 42 times",
        "Punctuation, hyphens-and/slashes: wrap by rules of their own; don't they?",
        QString::fromUtf8("Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln"),
        QString::fromUtf8("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x98\x80"),
        "aVeryLongWordThatCannotBeBrokenAtAnySpaceAtAllBecauseItHasNoneAnywhereInIt",
        "two  spaces and a trailing one ",
        "a line\nand another",
    };
    for (const QString& text : texts)
        for (int width : {160, 320, 480})
            expectMeasuredAsLaidOut(text, width, font);

    // Words of every length in every width, where a rounding would decide a line's end.
    QRandomGenerator random(27);
    const QString letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int i = 0; i < 500; ++i) {
        QString text;
        for (int word = 0, words = 1 + int(random.bounded(20)); word < words; ++word) {
            if (word)
                text += ' ';
            for (int c = 0, length = 1 + int(random.bounded(10)); c < length; ++c)
                text += letters.at(int(random.bounded(letters.size())));
        }
        expectMeasuredAsLaidOut(text, 120 + int(random.bounded(500)), font);
    }
}

} // namespace
