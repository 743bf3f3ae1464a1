# The layers' include rules, checked on the source tree (the build enforces them too: each layer
# compiles against a view of only the trees it may include).
add_test(NAME tools.layers.IncludesStayInsideTheirLayers
         COMMAND ${TEVO_SYSTEM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/check_layers.py ${PROJECT_SOURCE_DIR})
add_test(NAME tools.layers.ForbiddenIncludesAreCaught
         COMMAND ${TEVO_SYSTEM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/check_layers.py --self-test)
set_tests_properties(tools.layers.IncludesStayInsideTheirLayers tools.layers.ForbiddenIncludesAreCaught
                     PROPERTIES LABELS tools TIMEOUT 60)
