/*
 * Plays event sounds one at a time, with all use of the player confined to one queue. Starting and
 * stopping only post a task and return, while current() and the destructor wait for theirs. play()
 * replaces the player and takes its sound from a cache filled on first use, which needs no lock
 * because only queue tasks reach it.
 */
#include "event_sound_queue.h"

#include "app_log.h"

namespace {

// Idle and denied/revoked share one file.
const char* const kSoundNames[EventSoundQueue::kCount] = {
    "message_sent", "message_received", "floor_taken", "floor_release_revoke",
    "floor_release_revoke", "floor_granted", "ringing",
};

} // namespace

QString EventSoundQueue::resourceFor(int index)
{
    if (index < 0 || index >= kCount)
        return QString();
    return QString(":/sounds/%1").arg(kSoundNames[index]);
}

EventSoundQueue::EventSoundQueue(PulseConnection& connection) : connection_(connection), queue_("ptt.audio.events") {}

EventSoundQueue::~EventSoundQueue()
{
    // The player is destroyed on the queue that uses it, before the queue closes. Posted tasks
    // capture this, so none may outlive the object.
    queue_.sync([this] { player_.reset(); });
    queue_.close();
}

void EventSoundQueue::startOnce(int index)
{
    queue_.async([this, index] {
        if (player_ && player_->isPlaying()) {
            if (player_->isLoop())
                return; // the ringing goes on; the one-shot is not kept for later
            player_->stop();
        }
        play(index, false);
    });
}

void EventSoundQueue::startLoop(int index)
{
    // Unlike a one-shot, a loop replaces whatever is playing, another loop included.
    queue_.async([this, index] { play(index, true); });
}

void EventSoundQueue::stop()
{
    queue_.async([this] {
        // The player is stopped but kept, so current() still reports its index afterwards.
        if (player_)
            player_->stop();
    });
}

EventSoundQueue::Current EventSoundQueue::current()
{
    Current current;
    queue_.sync([&] {
        if (!player_)
            return;
        current.index = playerIndex_;
        current.playing = player_->isPlaying();
        current.loop = player_->isLoop();
        current.stream = player_->streamIndex();
    });
    return current;
}

void EventSoundQueue::play(int index, bool loop)
{
    // The player it replaces goes, and its sound with it.
    player_.reset();
    playerIndex_ = index;
    std::shared_ptr<const SoundFile> file = sound(index);
    if (!file) {
        appLog(AppLog::Warning, QString("[Audio] No event sound %1").arg(index));
        return;
    }
    player_.reset(new SoundFilePlayer(connection_, file, loop));
    player_->play();
}

std::shared_ptr<const SoundFile> EventSoundQueue::sound(int index)
{
    if (index < 0 || index >= kCount)
        return nullptr;
    // A failed load leaves the entry null, so the next request tries again.
    if (!sounds_[index])
        sounds_[index] = SoundFile::load(resourceFor(index));
    return sounds_[index];
}
