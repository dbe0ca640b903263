# The messages area: the message service, the chat message model and its factory, the chat
# message actions and the image preview.
# The loader queue meets the engine's store thread; the observers are told on other threads.
ptt_add_test(test_ptt_message_service SOURCES test_message_service.cpp message_store_fixture.cpp LABELS threads)
ptt_add_test(test_ptt_chat_message SOURCES test_chat_message.cpp)
# The call labels are filled from real calls of a core whose threads the test meets.
ptt_add_test(test_ptt_label_plain_text SOURCES test_label_plain_text.cpp LABELS threads LIBS velk_call_fixture)
ptt_add_test(test_ptt_image_preview SOURCES test_image_preview.cpp)
# The resend goes through the real store; the loader queue meets the store's thread.
ptt_add_test(test_ptt_chat_message_actions SOURCES test_chat_message_actions.cpp message_store_fixture.cpp LABELS threads)
# Two clients through the proxy; the test bed's accounts are the call tests' too, so this holds
# "focus" for its run (a second registration of bob would take his messages).
ptt_add_test(test_ptt_message_service_e2e SOURCES test_message_service_e2e.cpp LABELS threads FIXTURES kamailio
             RESOURCES focus LIBS ptt_services_testsupport)
target_compile_definitions(test_ptt_message_service_e2e PRIVATE VELK_DRIVER_PATH="$<TARGET_FILE:velk_driver>")
add_dependencies(test_ptt_message_service_e2e velk_driver)
