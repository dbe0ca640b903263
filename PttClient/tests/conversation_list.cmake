# The conversations tab: its model, rows and screen over a real core's message store, with
# received messages told from another thread as the engine's thread tells them.
ptt_add_test(test_ptt_conversation_list SOURCES test_conversation_list.cpp message_store_fixture.cpp LABELS threads
             LIBS ptt_services_testsupport)
