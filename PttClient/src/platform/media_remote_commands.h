#ifndef PTT_MEDIA_REMOTE_COMMANDS_H
#define PTT_MEDIA_REMOTE_COMMANDS_H

#include <functional>

#include <QObject>
#include <QString>

/* The headset's play/pause and the Now Playing information, as an MPRIS media player on the
 * session bus (org.mpris.MediaPlayer2.<name>, object /org/mpris/MediaPlayer2). The player is on
 * the bus exactly while a toggle target is registered; PlayPause, Play, Pause and the like from
 * a client (a headset key, playerctl) call the registered action on the main thread. Now
 * Playing is the player's Metadata (xesam:title, xesam:album). Main thread only. */
class MediaRemoteCommands : public QObject {
    Q_OBJECT
public:
    static MediaRemoteCommands& shared();

    /* One action per target; registering a target again replaces its action. */
    void addTogglePlayPauseTarget(const void* target, std::function<void()> action);
    void removeTarget(const void* target);
    bool hasTargets() const;

    void setNowPlaying(const QString& title, const QString& albumTitle);

private:
    MediaRemoteCommands();
    ~MediaRemoteCommands() override;
    class Impl;
    Impl* impl_;
};

#endif
