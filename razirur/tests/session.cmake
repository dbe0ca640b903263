# Sessions, floor control, TBCP and the RTP send thread; the floor tests talk to the
# floor-control test server of testbed/pocserver, which each test starts on its own ports.
velk_add_test(test_session SOURCES test_session.cpp test_session_support.cpp LABELS threads)
velk_add_test(test_talkburst SOURCES test_talkburst.cpp test_session_support.cpp LABELS threads)
velk_add_test(test_rtcp SOURCES test_rtcp.cpp test_session_support.cpp LABELS threads)
velk_add_test(test_rtp SOURCES test_rtp.cpp test_session_support.cpp LABELS threads)
