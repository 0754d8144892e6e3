// Publishes the socket thread's gauges (open connections per listener, bound
// users, parked and inbound packets) and its heartbeat into the metrics set.
// Runs on the socket thread, from its once-a-second pass: the maps it reads
// belong to that thread, so the HTTP thread only ever sees the copies.
#pragma once

class Router;

void PublishSocketGauges(const Router& router);
