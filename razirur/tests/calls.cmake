velk_add_test(test_sdp SOURCES test_sdp.cpp)
velk_add_test(test_call SOURCES test_call.cpp)
velk_add_test(test_sip_call SOURCES test_sip_call.cpp)
velk_add_test(test_sip_call_sipp SOURCES test_sip_call_sipp.cpp test_sip_support.cpp LABELS threads)
velk_add_test(test_calls_e2e SOURCES test_calls_e2e.cpp calls_e2e_support.cpp test_session_support.cpp
  test_codec_speech.cpp LABELS threads FIXTURES kamailio RESOURCES focus)
target_compile_definitions(test_calls_e2e PRIVATE VELK_DRIVER_PATH="$<TARGET_FILE:velk_driver>")
add_dependencies(test_calls_e2e velk_driver)
velk_add_test(test_user_calls SOURCES test_user_calls.cpp test_sip_support.cpp test_session_support.cpp LABELS threads)
