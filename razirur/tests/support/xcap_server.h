#ifndef VELK_TEST_XCAP_SERVER_H
#define VELK_TEST_XCAP_SERVER_H

#include <string>
#include <vector>

#include "testbed.h"

namespace Testbed {

/* The test bed's XCAP server (testbed/xcapserver, which serves the PoC documents that kamailio
 * does not) on a free port, for the accounts given as (user, password) of the domain. */
class XcapServer {
public:
    /* Starts it, its output in `outputDir`; it answers soon after (answers()). */
    bool launch(const std::string& domain, const std::vector<Account>& accounts, const std::string& outputDir,
                std::string* error);
    /* launch(), then waits until it answers. */
    bool start(const std::string& domain, const std::vector<Account>& accounts, const std::string& outputDir,
               std::string* error);
    bool answers() const;
    /* Stores a document as another client would (`tree`: a user's XUI, or "global"), through the
     * server's control interface; true on its 2xx. */
    bool putDocument(const std::string& auid, const std::string& tree, const std::string& doc,
                     const std::string& body) const;
    std::string root() const;
    std::string output() const { return readFile(outputPath_); }

private:
    int port_ = 0;
    std::string outputPath_;
    Process process_;
};

} // namespace Testbed

#endif
