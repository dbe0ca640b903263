# The engine test driver: a program over the function interface for end-to-end tests.
add_executable(velk_driver velk_driver.cpp velk_driver_calls.cpp velk_driver_messages.cpp)
target_link_libraries(velk_driver PRIVATE razirur_internal)
target_include_directories(velk_driver PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
