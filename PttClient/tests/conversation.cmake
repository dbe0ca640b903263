# The chat screen: its model over a real store, the composer's growing text view, the photo
# picker, the measuring of its rows' texts, and the screen driven like a user against the engine, kamailio, bob the engine's
# driver and the content test server.
# Loads from three threads meet the main thread's reads of the list.
ptt_add_test(test_ptt_conversation_model SOURCES test_conversation_model.cpp message_store_fixture.cpp LABELS threads)
ptt_add_test(test_ptt_conversation_parts SOURCES test_growing_text_view.cpp test_image_picker.cpp test_chat_rows.cpp)
# Alice through the window, bob the driver; the bed holds the focus (the PoC test server at
# kamailio's focus port). Received messages and reports reach the screen on engine threads.
ptt_add_test(test_ptt_conversation_screen SOURCES test_conversation_screen.cpp
             ${PROJECT_SOURCE_DIR}/razirur/tests/test_media_upload_server.cpp
             LABELS threads FIXTURES kamailio RESOURCES focus LIBS ptt_calls_testsupport)
