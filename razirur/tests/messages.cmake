velk_add_test(test_message SOURCES test_message.cpp test_sip_support.cpp)
velk_add_test(test_message_db SOURCES test_message_db.cpp LABELS threads)
velk_add_test(test_media_upload SOURCES test_media_upload.cpp test_media_upload_server.cpp LABELS threads)
velk_add_test(test_im SOURCES test_im.cpp test_sip_support.cpp test_media_upload_server.cpp LABELS threads)
# The test bed's accounts alice and bob are the call tests' too: a second registration of bob
# would take his messages. Those tests hold "focus" for the whole of their run.
# Not yet under the thread checker: a message sent from the driver's input thread reads the
# transport's NAT address, which the events thread writes on connecting, without a lock.
velk_add_test(test_im_e2e SOURCES test_im_e2e.cpp test_media_upload_server.cpp FIXTURES kamailio RESOURCES focus)
target_compile_definitions(test_im_e2e PRIVATE VELK_DRIVER_PATH="$<TARGET_FILE:velk_driver>")
add_dependencies(test_im_e2e velk_driver)
