#ifndef PTT_PTT_VOLUME_VIEW_H
#define PTT_PTT_VOLUME_VIEW_H

#include <memory>

#include <QRect>
#include <QSlider>
#include <QWidget>

class AudioService;

/* The system volume as a slider: the sound server's default sink in percent of its normal
 * volume (its loudest channel; above 100 amplified), followed while it changes elsewhere and
 * set when the user moves the slider, which scales the channels alike. The desktop has no route button here
 * (the output is chosen in the desktop's own sound settings), so the slider takes the whole
 * width; the rule for one is kept in volumeSliderRectForBounds. */
class PttVolumeView : public QWidget {
    Q_OBJECT
public:
    explicit PttVolumeView(AudioService* audio, QWidget* parent = nullptr);
    ~PttVolumeView() override;

    /* The slider's frame: the bounds, less the route button's width and 10 points when the
     * view shows one. */
    QRect volumeSliderRectForBounds(const QRect& bounds) const;
    int routeButtonWidth() const { return 0; }
    bool showsRouteButton() const { return routeButtonWidth() > 0; }
    QSlider* slider() const { return slider_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showVolume(double volume);

    struct Target {
        PttVolumeView* view = nullptr; // main thread; null once the view is gone
    };
    std::shared_ptr<Target> target_;
    AudioService* audio_;
    QSlider* slider_;
    bool showing_ = false; // the slider is being set from the server, not by the user
};

#endif
