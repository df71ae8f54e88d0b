# cmake -DNM=<nm> -DMODULE=<module> -DEXPECTED=<name,name,...> -P CheckExports.cmake
#
# Fails unless the module's defined dynamic symbols are exactly EXPECTED.
# Names that begin with two underscores belong to the compiler and its
# runtimes (a sanitizer build adds some) and are not the module's own.
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
                OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} could not read ${MODULE}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(exports)
foreach(line ${lines})
    if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ ]+)$")
        set(name ${CMAKE_MATCH_1})
        if(NOT name MATCHES "^__" AND NOT name MATCHES "^_(init|fini)$")
            list(APPEND exports ${name})
        endif()
    endif()
endforeach()
list(SORT exports)
list(REMOVE_DUPLICATES exports)

string(REPLACE "," ";" expected "${EXPECTED}")
list(SORT expected)
if(NOT exports STREQUAL expected)
    message(FATAL_ERROR "${MODULE} exports [${exports}], expected [${expected}]")
endif()
message(STATUS "${MODULE} exports ${exports}")
