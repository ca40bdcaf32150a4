# The drawn controls: pointer rules and progress clamping on a bare scene, and what each item
# paints into an image.
zelkor_add_test(tst_items LINK zelkor ${CMAKE_CURRENT_LIST_DIR}/tst_items.cpp)
zelkor_add_test(tst_painting LINK zelkor ${CMAKE_CURRENT_LIST_DIR}/tst_painting.cpp)
