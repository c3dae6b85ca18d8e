target_link_libraries(nuvra-probe PRIVATE nuvra_rabitq)
