// The lowest layer of the fixture.
#ifndef LOW_BASE_H_
#define LOW_BASE_H_
#endif  // LOW_BASE_H_
