// What the desktop-service tests share: private D-Bus daemons, and running a real client program
// to its end while the main loop serves.
#ifndef PTT_TEST_DESKTOP_SUPPORT_H
#define PTT_TEST_DESKTOP_SUPPORT_H

#include <string>

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "services_support.h"
#include "testbed.h"

namespace DesktopTest {

/* A dbus-daemon of our own with the session bus's permissive policy, on a socket in a folder
 * of its own; the destructor stops it. Serves as the session bus or, for BlueZ, the system bus. */
class PrivateBus {
public:
    bool start(std::string* error);
    QString address() const { return address_; }
    /* Points DBUS_SESSION_BUS_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS at this bus; do it before the
     * process's first connection to that bus, which Qt keeps for the life of the process. */
    void exportAs(const char* variable) const;

private:
    QTemporaryDir dir_;
    Testbed::Process daemon_;
    QString address_;
};

/* The one private bus of a test program's suites, exported as `variable` (for example
 * "DBUS_SYSTEM_BUS_ADDRESS") once it listens: started in SetUpTestSuite, stopped in
 * TearDownTestSuite. */
namespace SuiteBus {
void start(const char* variable);
void stop();
/* Empty when the bus did not start; error() then says why. */
QString address();
std::string error();
} // namespace SuiteBus

/* One run of a client program, with the main loop serving while it runs (our own D-Bus objects
 * answer on the main thread, so a blocking wait would keep the client from its answer). */
struct ClientRun {
    bool finished = false; // false: still running after the deadline, and killed
    int exitCode = -1;
    QString output; // standard output and error together
};
ClientRun runClient(const QString& program, const QStringList& arguments, int ms = 30000,
                    const QStringList& environment = {});

/* For what must start from a fresh process (Qt keeps its first bus connection). In the test
 * program: runs the current test again, alone, in a child with `environment` added, checks that
 * it passed, and returns false. In that child: returns true, and the test goes on with its checks. */
bool inFreshProcess(const QStringList& environment);

} // namespace DesktopTest

#endif
