# The settings tab's status and location rows, through PttService and the location service, to
# the presence that kamailio hands a watcher. Logging in opens the pre-established session at
# the focus port, hence the focus lock.
ptt_add_test(test_ptt_presence_publish SOURCES test_presence_publish.cpp
             LABELS threads FIXTURES kamailio RESOURCES focus LIBS ptt_services_testsupport Qt5::Positioning)
