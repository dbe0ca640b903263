# The contacts tab's search and filter against real directory data: alice in the window, her
# contacts on the XCAP server, kamailio; the bed's PoC server holds the focus port. Fetches meet
# the screens on the service's command queue.
ptt_add_test(test_ptt_contacts_search SOURCES test_contacts_search.cpp LABELS threads FIXTURES kamailio RESOURCES focus
             LIBS ptt_calls_testsupport)
