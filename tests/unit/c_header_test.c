/* Compiled as C: the public header must declare every export usably from C. */
#include "SDK4200Client.h"

#include <stdio.h>

/* The calling convention is part of the function's type and has to match what init expects. The
   casts mark the parameters as unused on purpose. */
static void SDK4200_STDCALL on_message(const char* text, int length) {
  (void)text;
  (void)length;
}

/* The exit status is the result: 0 when all checks hold, 1 at the first that does not, with its
   index printed. */
int main(void) {
  /* Before init every export but the query refuses with 0; the query
   * refuses while no link is up. */
  int results[13];
  int i;
  results[0] = vexa_pax4200_client_uninit();
  results[1] = vexa_pax4200_client_connect("127.0.0.1", 1, 1);
  results[2] = vexa_pax4200_client_disconnect();
  results[3] = vexa_pax4200_client_operate_place(1, 2, 3);
  results[4] = vexa_pax4200_client_operate_remove(1, 2, 3);
  results[5] = vexa_pax4200_client_operate_bypass(1, 2, 3);
  results[6] = vexa_pax4200_client_operate_place_gx204(1, 2, 3);
  results[7] = vexa_pax4200_client_operate_bypass_gx204(1, 2, 3, 4);
  results[8] = vexa_pax4200_client_get_machinelist();
  results[9] = vexa_pax4200_client_get_machine_areainfo(1);
  results[10] = vexa_pax4200_client_set_export_type(2);
  results[11] = vexa_pax4200_client_query_cidinfo();
  /* The twelve exports fill slots 0 to 11; the last slot is set so that the loop over 13 reads no
     uninitialised value. */
  results[12] = 0;
  for (i = 0; i < 13; ++i) {
    if (results[i] != 0) {
      printf("export %d returned %d before init\n", i, results[i]);
      return 1;
    }
  }
  /* Initialised without a link: the named results, as a host compares. */
  if (vexa_pax4200_client_init(on_message, 0) != SDK4200_DONE) {
    printf("init failed\n");
    return 1;
  }
  /* From here a slot holds the outcome of a comparison, so 1 is a pass, the reverse of the first
     round. */
  results[0] = vexa_pax4200_client_operate_place(1, 2, 3) == SDK4200_LINK_DOWN;
  results[1] = vexa_pax4200_client_operate_remove(1, 2, 3) == SDK4200_LINK_DOWN;
  results[2] = vexa_pax4200_client_operate_bypass(1, 2, 1) == SDK4200_LINK_DOWN;
  results[3] = vexa_pax4200_client_operate_place_gx204(1, 2, 3) == SDK4200_LINK_DOWN;
  results[4] = vexa_pax4200_client_operate_bypass_gx204(1, 2, 3, 1) == SDK4200_LINK_DOWN;
  /* Unlike the operate calls, this request is accepted without a link. */
  results[5] = vexa_pax4200_client_get_machinelist() == SDK4200_DONE;
  /* One past the XML value is out of range and must be refused. */
  results[6] = vexa_pax4200_client_set_export_type(SDK4200_EXPORT_XML + 1) == SDK4200_REFUSED;
  results[7] = vexa_pax4200_client_set_export_type(SDK4200_EXPORT_XML) == SDK4200_DONE;
  results[8] = vexa_pax4200_client_set_export_type(SDK4200_EXPORT_JSON) == SDK4200_DONE;
  results[9] = vexa_pax4200_client_query_cidinfo() == SDK4200_REFUSED;
  /* A second init is refused while the first holds, and uninit comes last because it ends the
     state the other checks need. */
  results[10] = vexa_pax4200_client_init(on_message, 0) == SDK4200_REFUSED;
  results[11] = vexa_pax4200_client_uninit() == SDK4200_DONE;
  for (i = 0; i < 12; ++i) {
    if (!results[i]) {
      printf("check %d failed while initialised without a link\n", i);
      return 1;
    }
  }
  printf("ok\n");
  return 0;
}
