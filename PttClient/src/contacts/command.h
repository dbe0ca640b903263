#ifndef PTT_COMMAND_H
#define PTT_COMMAND_H

#include <functional>

#include <QObject>

/* An action a button runs: executing it runs its block at once. A button bound to a
 * command runs whichever command is bound when it is touched. Main thread only. */
class Command : public QObject {
    Q_OBJECT
public:
    explicit Command(std::function<void()> block, QObject* parent = nullptr);

    void execute();

private:
    std::function<void()> block_;
};

#endif
