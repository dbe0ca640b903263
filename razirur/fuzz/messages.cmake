velk_add_fuzz(fuzz_messages_request SOURCES fuzz_messages_request.cpp)
velk_add_fuzz(fuzz_message_rows SOURCES fuzz_message_rows.cpp)
# The application's media download and received-image checks: the program links the application's
# services, which the engine's library never does.
velk_add_fuzz(fuzz_media_content SOURCES fuzz_media_content.cpp LIBS pttclient_services)
