# DDK, bus, interrupt and power services of the host, and the default handheld registry.
tevo_add_test(host_interrupt_tests LABEL host
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/interrupt_controller_test.cpp
  LIBS tevo_host tevo_sim)
tevo_add_test(host_bus_tests LABEL host
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bus_seam_test.cpp ${CMAKE_CURRENT_LIST_DIR}/bus_access_test.cpp
  LIBS tevo_host tevo_sim)
tevo_add_test(host_ddk_tests LABEL host
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ddk_registry_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ddk_power_service_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ddk_kernel_io_control_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ddk_handheld_reg_test.cpp
  LIBS tevo_host tevo_sim)
target_compile_definitions(host_ddk_tests PRIVATE TEVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
