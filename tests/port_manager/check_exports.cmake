# Checks that the module's dynamic symbol table defines exactly the 13 entry points. NM is the
# build's own nm (the target's in a cross build); plain nm otherwise.
if(NOT NM)
  find_program(NM nm REQUIRED)
endif()
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
set(expected COM_Close COM_Deinit COM_IOControl COM_Init COM_Open COM_PowerDown COM_PowerUp
  COM_PreClose COM_PreDeinit COM_Read COM_Seek COM_Write DllMain)
set(found "")
string(REPLACE "\n" ";" lines "${out}")
foreach(line ${lines})
  # "<address> <type> <name>": text symbols only, plus anything else the version script let out.
  if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^ ]+)$")
    set(type ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    # Version nodes of the script are absolute symbols, not exports of code or data.
    if(type STREQUAL "A")
      continue()
    endif()
    list(APPEND found ${name})
  endif()
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported: ${found}\nexpected: ${expected}")
endif()
message(STATUS "exports OK: ${found}")
