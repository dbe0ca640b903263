# The conversations tab: its model, rows and screen over a real core's message store, with
# received messages told from another thread as the engine's thread tells them.
ptt_add_test(test_ptt_conversation_list SOURCES test_conversation_list.cpp message_store_fixture.cpp LABELS threads
             LIBS ptt_shell_testsupport)
# The tab in the window while bob, the engine's driver, sends through kamailio (and his photo
# through the content test server); the test bed's accounts are the call tests' too, hence
# the focus lock.
ptt_add_test(test_ptt_conversation_list_e2e
             SOURCES test_conversation_list_e2e.cpp ${PROJECT_SOURCE_DIR}/razirur/tests/test_media_upload_server.cpp
             LABELS threads FIXTURES kamailio RESOURCES focus LIBS ptt_calls_testsupport)
