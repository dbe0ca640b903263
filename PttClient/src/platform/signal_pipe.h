#ifndef PTT_SIGNAL_PIPE_H
#define PTT_SIGNAL_PIPE_H

#include <QList>
#include <QObject>

class QSocketNotifier;

/* Turns termination signals (SIGTERM, SIGINT, SIGHUP) into a Qt signal on the main thread:
 * the handler only writes the signal's number into a pipe, which the event loop reads, so
 * that a kill runs the program's normal quit path. One per process; main thread. */
class SignalPipe : public QObject {
    Q_OBJECT
public:
    explicit SignalPipe(const QList<int>& watched = defaultSignals(), QObject* parent = nullptr);
    ~SignalPipe() override;

    static QList<int> defaultSignals();
    bool isActive() const { return readFd_ >= 0; }

Q_SIGNALS:
    void received(int signal);

private:
    void drain();

    int readFd_ = -1;
    QList<int> signals_;
    QSocketNotifier* notifier_ = nullptr;
};

#endif
