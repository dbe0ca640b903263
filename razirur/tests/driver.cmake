# The engine test driver: a program over the function interface for end-to-end tests.
add_executable(velk_driver velk_driver.cpp velk_driver_calls.cpp velk_driver_echo.cpp velk_driver_messages.cpp
  velk_driver_directory.cpp)
target_link_libraries(velk_driver PRIVATE razirur_internal)
target_include_directories(velk_driver PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
velk_add_test(test_driver_echo SOURCES test_driver_echo.cpp calls_e2e_support.cpp test_session_support.cpp
  test_codec_speech.cpp LABELS threads FIXTURES kamailio RESOURCES focus)
target_compile_definitions(test_driver_echo PRIVATE VELK_DRIVER_PATH="$<TARGET_FILE:velk_driver>")
add_dependencies(test_driver_echo velk_driver)
