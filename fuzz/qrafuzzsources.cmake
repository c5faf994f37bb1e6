# The fuzz bodies and what each one tests, for the fuzz targets and for
# tests/fuzzreplay. The sources under test are compiled into the executable
# itself, so that they carry its instrumentation.
set(QRA_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QRA_FUZZ_NAMES "")

macro(qra_fuzz_body name function)
    cmake_parse_arguments(_body "" "" "SOURCES;INCLUDES;LIBS" ${ARGN})
    list(APPEND QRA_FUZZ_NAMES ${name})
    set(QRA_FUZZ_${name}_FUNCTION ${function})
    set(QRA_FUZZ_${name}_SOURCES ${QRA_FUZZ_DIR}/fuzz_${name}.cpp ${_body_SOURCES})
    set(QRA_FUZZ_${name}_INCLUDES ${_body_INCLUDES})
    set(QRA_FUZZ_${name}_LIBS ${_body_LIBS})
endmacro()

set(_src ${PROJECT_SOURCE_DIR})
# The engine's interface the dashboard's reading of a SQLite store uses.
find_package(SQLite3 REQUIRED)
qra_fuzz_body(version qraFuzzVersion
    SOURCES ${_src}/plugin/qraversion.cpp INCLUDES ${_src}/plugin)
qra_fuzz_body(devicemodel qraFuzzDeviceModel
    SOURCES ${_src}/dealers/qradeviceprobe.cpp INCLUDES ${_src}/dealers)
qra_fuzz_body(trackids qraFuzzTrackIds
    SOURCES ${_src}/record/qrareports.cpp INCLUDES ${_src}/record)
qra_fuzz_body(ga4query qraFuzzGa4Query
    SOURCES ${_src}/dealers/qragooglepayload.cpp INCLUDES ${_src}/dealers ${_src}/record)
qra_fuzz_body(kelvarodocument qraFuzzKelvaroDocument
    SOURCES ${_src}/dealers/qrakelvarodocument.cpp ${_src}/json/qrajsonwriter.cpp
            ${_src}/tests/core/qrakelvarodocumentqt.cpp
    INCLUDES ${_src}/dealers ${_src}/record ${_src}/json ${_src}/tests/core)
qra_fuzz_body(collectorjson qraFuzzCollectorJson
    SOURCES ${_src}/service/ingest/collectorjson.cpp ${_src}/json/qrajsonwriter.cpp
    INCLUDES ${_src}/service/ingest ${_src}/json)
# The dashboard's query parameters, and the SQL each endpoint makes of them.
qra_fuzz_body(dashboardfilter qraFuzzDashboardFilter
    SOURCES ${_src}/service/dashboard/dashboardapi.cpp
    ${_src}/service/dashboard/dashboardsqlitereader.cpp
    ${_src}/service/dashboard/dashboardwarehousereader.cpp ${_src}/json/qrajsonwriter.cpp
    INCLUDES ${_src}/service/dashboard ${_src}/json LIBS qrastore qrawarehouse Qt5::Sql SQLite::SQLite3)
qra_fuzz_body(urlencoding qraFuzzUrlEncoding
    SOURCES ${_src}/transport/brevant/urlencoding.cpp INCLUDES ${_src}/transport/brevant)
qra_fuzz_body(endpoint qraFuzzEndpoint
    SOURCES ${_src}/transport/brevant/endpoint.cpp INCLUDES ${_src}/transport/brevant)
qra_fuzz_body(settings qraFuzzSettings
    SOURCES ${_src}/transport/brevant/settings.cpp ${_src}/transport/brevant/endpoint.cpp
    INCLUDES ${_src}/transport/brevant)
qra_fuzz_body(spoolentry qraFuzzSpoolEntry
    SOURCES ${_src}/transport/brevant/spoolentry.cpp ${_src}/transport/brevant/outcome.cpp
            ${_src}/transport/brevant/uuid.cpp
    INCLUDES ${_src}/transport/brevant)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    qra_fuzz_body(netlink qraFuzzNetlink
        SOURCES ${_src}/probes/qranetlinkreader.cpp INCLUDES ${_src}/probes)
endif()
