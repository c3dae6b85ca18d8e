target_link_libraries(nuvra-probe PRIVATE nuvra_cdc nuvra_jsonobj)
