# Checks that libquorlex-statusitem exports exactly the eight JNI functions
# and nothing of its own C++ code. Run as: cmake -DLIBRARY=<path> -P <this>.
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
set(expected
  Java_com_quorlex_app_desktop_MacAppearance_nativeSet
  Java_com_quorlex_app_desktop_MacDock_nativeSetVisible
  Java_com_quorlex_app_desktop_MacWifi_nativeLocationStatus
  Java_com_quorlex_app_desktop_MacWifi_nativeRequestLocation
  Java_com_quorlex_app_desktop_MacWifi_nativeSsid
  Java_com_quorlex_app_desktop_Privileged_nativeRun
  Java_com_quorlex_app_desktop_StatusItem_nativeInstall
  Java_com_quorlex_app_desktop_StatusItem_nativeUpdate)
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(java)
foreach(line IN LISTS lines)
  if(line MATCHES " T (Java_[A-Za-z0-9_]+)$")
    list(APPEND java ${CMAKE_MATCH_1})
  elseif(line MATCHES " [TDBVWR] (_ZN2ql[^ ]*)$")
    message(FATAL_ERROR "exports its own C++ symbol ${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT java)
if(NOT java STREQUAL expected)
  message(FATAL_ERROR "JNI exports differ:\n  got ${java}\n  want ${expected}")
endif()
message(STATUS "exports: the eight JNI functions")
