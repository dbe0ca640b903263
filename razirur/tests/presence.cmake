velk_add_test(test_notifier SOURCES test_notifier.cpp LABELS threads)
velk_add_test(test_publication SOURCES test_publication.cpp)
