# The engine's driver against baresip 1.0 through the test bed's kamailio: an ordinary call,
# messages and presence. It registers alice and bob as the tests holding "focus" do, and the
# presence case runs the resource-list server on kamailio's list port ("rls").
velk_add_test(test_interop_baresip SOURCES test_interop_baresip.cpp calls_e2e_support.cpp test_session_support.cpp
  test_codec_speech.cpp LABELS threads FIXTURES kamailio RESOURCES focus rls)
target_compile_definitions(test_interop_baresip PRIVATE VELK_DRIVER_PATH="$<TARGET_FILE:velk_driver>")
add_dependencies(test_interop_baresip velk_driver)
