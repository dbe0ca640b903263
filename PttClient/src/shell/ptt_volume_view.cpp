#include "ptt_volume_view.h"

#include <algorithm>
#include <cmath>

#include <QResizeEvent>

#include "audio_service.h"
#include "main_queue.h"
#include "notification_center.h"

PttVolumeView::PttVolumeView(AudioService* audio, QWidget* parent)
    : QWidget(parent), target_(std::make_shared<Target>()), audio_(audio), slider_(new QSlider(Qt::Horizontal, this))
{
    slider_->setObjectName("volumeSlider");
    // In percent of the normal volume, up to what the desktop's mixers offer above it.
    slider_->setRange(0, int(std::lround(AudioService::outputVolumeMaximum() * 100)));
    setMinimumHeight(slider_->sizeHint().height());
    connect(slider_, &QSlider::valueChanged, this, [this](int value) {
        if (!showing_ && audio_)
            audio_->setOutputVolume(value / 100.0);
    });

    target_->view = this;
    std::shared_ptr<Target> target = target_;
    // Told on the audio thread: shown on the main thread, while the view is there. The volume
    // is read there from the service; the target is read on the main thread alone.
    NotificationCenter::defaultCenter().addObserver(AudioService::kOutputVolumeNotification, this,
                                                    [target](const Notification&) {
        runOnMain([target] {
            if (target->view && target->view->audio_)
                target->view->showVolume(target->view->audio_->outputVolume());
        });
    });
    if (audio_)
        showVolume(audio_->outputVolume());
}

PttVolumeView::~PttVolumeView()
{
    target_->view = nullptr;
    NotificationCenter::defaultCenter().removeObserver(this);
}

QRect PttVolumeView::volumeSliderRectForBounds(const QRect& bounds) const
{
    QRect frame = bounds;
    if (showsRouteButton())
        frame.setWidth(bounds.width() - (routeButtonWidth() + 10));
    return frame;
}

void PttVolumeView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    slider_->setGeometry(volumeSliderRectForBounds(QRect(QPoint(0, 0), event->size())));
}

void PttVolumeView::showVolume(double volume)
{
    // Not told yet; or the user is moving it, and the server's answers to the moves would
    // pull the handle from under the mouse (the last one comes when it is let go).
    if (volume < 0 || slider_->isSliderDown())
        return;
    const int percent = int(std::lround(volume * 100));
    showing_ = true;
    // A volume set louder elsewhere widens the range rather than being cut to it.
    slider_->setMaximum(std::max(percent, int(std::lround(AudioService::outputVolumeMaximum() * 100))));
    slider_->setValue(percent);
    showing_ = false;
}
