velk_add_test(test_message SOURCES test_message.cpp test_sip_support.cpp)
velk_add_test(test_message_db SOURCES test_message_db.cpp LABELS threads)
velk_add_test(test_media_upload SOURCES test_media_upload.cpp test_media_upload_server.cpp LABELS threads)
velk_add_test(test_im SOURCES test_im.cpp test_sip_support.cpp test_media_upload_server.cpp LABELS threads)
