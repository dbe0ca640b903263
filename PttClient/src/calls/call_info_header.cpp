/*
 * Lays out a call's details as white labels over a painted gradient. The constructor makes the
 * labels empty, and loadContent fills all of them from one call, so it must run before the header
 * has anything to show. It keeps no copy of the call, so the texts stay as they were until it is
 * called again.
 */
#include "call_info_header.h"

#include <QGridLayout>
#include <QLabel>
#include <QPainter>

#include "color_palette.h"
#include "string_table.h"
#include "utils.h"

namespace {

/* White on the dark header; plain text, as names come from peers and servers. */
QLabel* makeLabel(QWidget* parent, const char* name, int pointSize, bool bold)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    // Colour, size and weight go in one style sheet; a second setStyleSheet on the label would
    // replace all three.
    label->setStyleSheet(QString("color: white; font-size: %1pt; font-weight: %2;")
                             .arg(pointSize)
                             .arg(bold ? "bold" : "normal"));
    return label;
}

} // namespace

CallInfoHeader::CallInfoHeader(QWidget* parent) : QWidget(parent)
{
    setObjectName("callInfoHeader");
    setFixedHeight(kHeight);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(16, 10, 16, 10);
    grid->setVerticalSpacing(4);
    callName_ = makeLabel(this, "callName", 15, true);
    callTypeName_ = makeLabel(this, "callTypeName", 10, false);
    participants_ = makeLabel(this, "participants", 10, false);
    status_ = makeLabel(this, "status", 10, false);
    elapsedTime_ = makeLabel(this, "elapsedTime", 15, true);
    grid->addWidget(callName_, 0, 0);
    grid->addWidget(elapsedTime_, 0, 1, Qt::AlignRight);
    grid->addWidget(callTypeName_, 1, 0);
    grid->addWidget(participants_, 1, 1, Qt::AlignRight);
    // The status spans both columns, so a long text can run under the participant count.
    grid->addWidget(status_, 2, 0, 1, 2);
    // The left column takes the spare width, which keeps the time and the count at the right edge.
    grid->setColumnStretch(0, 1);
}

QString CallInfoHeader::participantsText(int count)
{
    // The label is put in before the count, so a count of 3 ends the text with "(3)".
    return QString("%1 (%2)").arg(localized("CallDetail_Participants")).arg(count);
}

void CallInfoHeader::loadContent(const VelkCall& call)
{
    Utils::loadElapsedTimeUILabel(elapsedTime_, call.startTime());
    Utils::loadCallNameUILabel(callName_, call);
    Utils::loadCallTypeUILabel(callTypeName_, call);
    Utils::loadStatusUILabel(status_, call);
    participants_->setText(participantsText(call.participantUris().size()));
}

void CallInfoHeader::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The gradient is made for the current height, so it covers the header from top to bottom.
    painter.fillRect(rect(), ColorPalette::darkGrayGradient(height()));
}
