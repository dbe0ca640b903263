# The group details: the model saving a group to the directory through PttService, read back by
# a second core on the same account, the cells and the members screens driven like a user in
# the window, and group advertisements received by engine drivers. Logging in meets the engine's
# threads in our code; PoC connected opens the pre-established session at kamailio's focus port
# (hence the focus lock).
add_library(ptt_group_details_testsupport STATIC ${CMAKE_CURRENT_SOURCE_DIR}/group_details_bed.cpp)
target_link_libraries(ptt_group_details_testsupport PUBLIC pttclient ptt_shell_testsupport)
target_include_directories(ptt_group_details_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
                                                                ${PROJECT_SOURCE_DIR}/razirur/tests)
target_compile_definitions(ptt_group_details_testsupport PUBLIC VELK_DRIVER_PATH="$<TARGET_FILE:velk_driver>")
add_dependencies(ptt_group_details_testsupport velk_driver)

ptt_add_test(test_ptt_group_details_edit SOURCES test_group_details_edit.cpp LABELS threads FIXTURES kamailio
             RESOURCES focus LIBS ptt_group_details_testsupport)
# The screen in the window, with screenshots of its states and of the member lists.
# A group call goes to the PoC test server as the focus at kamailio's focus port.
ptt_add_test(test_ptt_group_details_screen SOURCES test_group_details_screen.cpp LABELS threads FIXTURES kamailio
             RESOURCES focus LIBS ptt_group_details_testsupport velk_call_fixture)
