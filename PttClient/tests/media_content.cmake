# The media content service against the test bed's content server; its transfer threads hand
# their completions to the main thread.
ptt_add_test(test_ptt_media_content SOURCES test_media_content.cpp
             ${PROJECT_SOURCE_DIR}/razirur/tests/test_media_upload_server.cpp
             LABELS threads LIBS ptt_services_testsupport ZLIB::ZLIB)
target_include_directories(test_ptt_media_content PRIVATE ${PROJECT_SOURCE_DIR}/razirur/tests)
